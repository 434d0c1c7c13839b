// The maker's web site and the addresses the page opens on it. One setting:
// change `SITE` and every link follows.
import { PRODUCT_VERSION } from '../version';

export const MAKER = 'Kestrova';
export const SITE = 'https://kestrova.example';
export const SUPPORT_EMAIL = 'support@kestrova.example';

export const SITE_LINKS = {
  home: `${SITE}/`,
  product: `${SITE}/tessaline/`,
  guide: `${SITE}/tessaline/guide.html`,
  privacy: `${SITE}/privacy-policy.html`,
  blog: `${SITE}/blog/`,
  support: `${SITE}/support.html`,
} as const;

export const APP_VERSION = PRODUCT_VERSION;
