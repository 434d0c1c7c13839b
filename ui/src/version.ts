export const PRODUCT_NAME = 'Tessaline';
export const PRODUCT_VERSION = '1.1.0';
