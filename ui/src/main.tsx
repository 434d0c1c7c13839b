import { PRODUCT_NAME, PRODUCT_VERSION } from './version';

const root = document.getElementById('root');
if (root) {
  root.textContent = `${PRODUCT_NAME} ${PRODUCT_VERSION}`;
}
