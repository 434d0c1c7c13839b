// The maker's web site and the addresses the page opens on it. The site is a
// setting of the host (`siteUrl` in providers.json): without it there is no
// link to show and nothing to open, so no link leads nowhere.
import { useEffect, useState } from 'react';
import { loadProviderSettings } from '../signin/oauth';
import { PRODUCT_VERSION } from '../version';

export const MAKER = 'Kestrova';
export const APP_VERSION = PRODUCT_VERSION;

export interface SiteLinks {
  home: string;
  product: string;
  guide: string;
  privacy: string;
  blog: string;
  support: string;
  supportEmail: string;
  /** A page of the user guide, by its path under the site. */
  page: (path: string) => string;
}

/** The links of a site address; null when it is not an http(s) address. */
export function siteLinks(siteUrl: unknown): SiteLinks | null {
  if (typeof siteUrl !== 'string') return null;
  let url: URL;
  try {
    url = new URL(siteUrl);
  } catch {
    return null;
  }
  if ((url.protocol !== 'https:' && url.protocol !== 'http:') || url.hostname === '') return null;
  const site = siteUrl.replace(/\/+$/, '');
  return {
    home: `${site}/`,
    product: `${site}/tessaline/`,
    guide: `${site}/tessaline/guide.html`,
    privacy: `${site}/privacy-policy.html`,
    blog: `${site}/blog/`,
    support: `${site}/support.html`,
    supportEmail: `support@${url.hostname.replace(/^www\./, '')}`,
    page: (path) => `${site}/${path.replace(/^\/+/, '')}`,
  };
}

/** The site's links from the host's settings (asked once per page), or null. */
export async function loadSiteLinks(): Promise<SiteLinks | null> {
  const settings = (await loadProviderSettings()) as { siteUrl?: unknown };
  return siteLinks(settings.siteUrl);
}

/** The site's links for a component: null until the settings are in, and when there is no site. */
export function useSiteLinks(): SiteLinks | null {
  const [links, setLinks] = useState<SiteLinks | null>(null);
  useEffect(() => {
    let live = true;
    void loadSiteLinks().then((found) => {
      if (live) setLinks(found);
    });
    return () => {
      live = false;
    };
  }, []);
  return links;
}
