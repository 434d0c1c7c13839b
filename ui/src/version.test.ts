import { PRODUCT_NAME, PRODUCT_VERSION } from './version';

test('product name and version', () => {
  expect(PRODUCT_NAME).toBe('Tessaline');
  expect(PRODUCT_VERSION).toMatch(/^\d+\.\d+\.\d+$/);
});
