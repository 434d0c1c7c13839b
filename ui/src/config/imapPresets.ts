// Well-known IMAP servers offered by the server picker. The hosts are the
// providers' published names; a user's providers.json may replace any of them
// (key: the row's label), e.g. for a regional server.
export interface ImapServerPreset {
  provider: string;
  host: string;
  port: string;
  encryption: string;
  note: string;
}

/** The domain the placeholder rows show; the user puts in their own. */
export const PLACEHOLDER_DOMAIN = 'yourdomain.com';
const BRIDGE_HOST = '127.0.0.1';

const row = (provider: string, host: string, port: string, encryption: string, note: string): ImapServerPreset => ({
  provider,
  host,
  port,
  encryption,
  note,
});

const TLS = 'SSL/TLS';

export const DEFAULT_IMAP_PRESETS: readonly ImapServerPreset[] = [
  row('Gmail (Google Mail)', 'imap.gmail.com', '993', TLS, 'Requires App Password or OAuth2'),
  row('Outlook / Hotmail / Live', 'outlook.office365.com', '993', TLS, 'For Outlook.com and Hotmail.com accounts'),
  row('Office 365 / Microsoft 365', 'outlook.office365.com', '993', TLS, 'OAuth2 or Modern Auth recommended'),
  row('Yahoo Mail', 'imap.mail.yahoo.com', '993', TLS, 'App Password required'),
  row('iCloud Mail', 'imap.mail.me.com', '993', TLS, 'App-specific password needed'),
  row('AOL Mail', 'imap.aol.com', '993', TLS, 'Requires App Password'),
  row('Zoho Mail', 'imap.zoho.in', '993', TLS, 'App Password for 2FA users'),
  row('ProtonMail (via Bridge)', BRIDGE_HOST, '1143', 'STARTTLS', 'Needs ProtonMail Bridge App'),
  row('GMX Mail', 'imap.gmx.com', '993', TLS, 'Standard login'),
  row('Mail.com', 'imap.mail.com', '993', TLS, 'Same as GMX (parent company)'),
  row('Yandex Mail', 'imap.yandex.com', '993', TLS, 'OAuth or App Password'),
  row('Fastmail', 'imap.fastmail.com', '993', TLS, 'App password recommended'),
  row('Tutanota (via Bridge)', BRIDGE_HOST, '1143', 'STARTTLS', 'Bridge required'),
  row('Mail.ru', 'imap.mail.ru', '993', TLS, 'Supports OAuth or App Password'),
  row('1&1 IONOS', 'imap.ionos.com', '993', TLS, 'Business email service'),
  row('Rackspace Email', 'secure.emailsrvr.com', '993', TLS, 'Used by many hosted domains'),
  row('Bluehost', `mail.${PLACEHOLDER_DOMAIN}`, '993', TLS, 'Replace with the actual domain'),
  row('HostGator', `mail.${PLACEHOLDER_DOMAIN}`, '993', TLS, 'Domain-based IMAP'),
  row('GoDaddy (Workspace Email)', 'imap.secureserver.net', '993', TLS, 'For legacy GoDaddy mail'),
  row('DreamHost', 'imap.dreamhost.com', '993', TLS, 'Custom domain supported'),
  row('Namecheap Private Email', 'mail.privateemail.com', '993', TLS, 'Works with hosted domains'),
  row('Zoho EU', 'imap.zoho.eu', '993', TLS, 'For EU region users'),
  row('Dovecot (Self-Hosted)', `mail.${PLACEHOLDER_DOMAIN}`, '993', TLS, 'Common open-source IMAP server'),
  row('Cyrus IMAP (Self-Hosted)', `imap.${PLACEHOLDER_DOMAIN}`, '993', TLS, 'Enterprise-level open-source server'),
  row('hMailServer (Windows)', `mail.${PLACEHOLDER_DOMAIN}`, '993', TLS, 'Used for internal or on-prem setups'),
  row('Zimbra Mail Server', `mail.${PLACEHOLDER_DOMAIN}`, '993', TLS, 'Supports both IMAP & EWS'),
  row('Kerio Connect', `imap.${PLACEHOLDER_DOMAIN}`, '993', TLS, 'Used by SMEs for groupware mail'),
  row('Roundcube (Webmail client)', `mail.${PLACEHOLDER_DOMAIN}`, '993', TLS, 'Not a server, but a client front-end'),
];

/** The presets with the hosts that the user's settings replace. */
export function imapServerPresets(hosts: Record<string, string> | undefined): ImapServerPreset[] {
  return DEFAULT_IMAP_PRESETS.map((preset) => {
    const given = hosts?.[preset.provider];
    return typeof given === 'string' && given.trim() !== '' ? { ...preset, host: given.trim() } : { ...preset };
  });
}

/** The rows whose label or host contains the search text, case-insensitively. */
export function filterPresets(presets: readonly ImapServerPreset[], search: string): ImapServerPreset[] {
  const wanted = search.toLowerCase();
  return presets.filter((p) => p.provider.toLowerCase().includes(wanted) || p.host.toLowerCase().includes(wanted));
}

/** Every preset's encryption counts as TLS on, STARTTLS included. */
export function presetUsesTls(preset: ImapServerPreset): boolean {
  return preset.encryption.includes('SSL') || preset.encryption.includes('TLS');
}
