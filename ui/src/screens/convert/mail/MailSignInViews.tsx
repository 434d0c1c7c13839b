// The sign-in half of the mail-export pane on screen: the service cards, one
// sign-in view per service, the error row and the IMAP server picker.
import { useEffect, useMemo, useRef, type ReactNode } from 'react';
import { SpinnerIcon, CrossIcon, EyeIcon, EyeOffIcon } from '../../../components/Icons';
import { SupportedServicesDialog } from '../../../components/SupportedServicesDialog';
import { DialogOverlay } from '../../../components/DialogOverlay';
import { useSiteLinks } from '../../../config/site';
import { filterPresets, imapServerPresets, presetUsesTls, PLACEHOLDER_DOMAIN, type ImapServerPreset } from '../../../config/imapPresets';
import { isConfigured, notSetUpNote, providerName } from '../../../signin/oauth';
import { useLanguage } from '../../../state/LanguageProvider';
import type { MailSignIn } from './MailSignIn';
import { EMAIL_SERVICES, type Credentials } from './SendRules';

/** Paths of the user guide under the site. */
export const GUIDE_PAGES = {
  azure: 'userguide/create-azure-active-dir-app-and-enable-api.html',
  gmailAuth: 'userguide/gmail-auth.html',
  appPassword: 'userguide/gmail-2-step-verification-generate-app-password.html',
  imap: 'userguide/imap-settings.html',
} as const;

const box = 'rounded-lg border border-gray-200 bg-white p-4 dark:border-gray-700 dark:bg-gray-800';
const label = 'mb-1 block text-sm font-medium text-gray-700 dark:text-gray-200';
const input =
  'w-full rounded border border-gray-300 bg-white px-2 py-1.5 text-sm text-gray-900 dark:border-gray-600 dark:bg-gray-900 dark:text-gray-100';

export function MailServiceCards({ pane, disabled }: { pane: MailSignIn; disabled: boolean }) {
  const { t } = useLanguage();
  return (
    <section className={box}>
      <h3 className="mb-3 text-sm font-semibold text-gray-800 dark:text-gray-100">{t('conversion_screen.email_service')}</h3>
      <div className={`flex flex-col gap-2 ${disabled ? 'opacity-50' : ''}`} role="radiogroup">
        {EMAIL_SERVICES.map((service) => {
          const chosen = pane.emailService === service.id;
          return (
            <label
              key={service.id}
              data-testid={`service-${service.id}`}
              className={`flex cursor-pointer items-center gap-3 rounded border px-3 py-2 ${
                chosen ? 'border-blue-600 bg-blue-50 dark:bg-blue-900/20' : 'border-gray-200 dark:border-gray-700'
              }`}
            >
              <input
                type="radio"
                name="email-service"
                checked={chosen}
                disabled={disabled}
                onChange={() => pane.selectService(service.id)}
              />
              <img src={service.icon} alt="" className="h-6 w-6" />
              <span className="flex flex-col">
                <span className="text-sm font-medium text-gray-800 dark:text-gray-100">{service.name}</span>
                <span className="text-xs text-gray-600 dark:text-gray-400">{service.description}</span>
              </span>
            </label>
          );
        })}
      </div>
    </section>
  );
}

function InfoMark({ entries }: { entries: Array<[string, string]> }) {
  return (
    <span className="group relative ml-2 inline-block">
      <span className="flex h-4 w-4 cursor-help items-center justify-center rounded-full border border-gray-400 text-[10px] text-gray-600 dark:text-gray-400">
        i
      </span>
      <span className="invisible absolute left-0 top-5 z-10 w-72 rounded border border-gray-200 bg-white p-3 text-xs shadow-lg group-hover:visible dark:border-gray-700 dark:bg-gray-800">
        {entries.map(([title, text]) => (
          <span key={title} className="mb-1 block">
            <span className="block font-semibold text-gray-800 dark:text-gray-100">{title}</span>
            <span className="block text-gray-600 dark:text-gray-300">{text}</span>
          </span>
        ))}
      </span>
    </span>
  );
}

/** A page of the site's user guide; without a site there is no guide to link to. */
function GuideLink({ href, children }: { href: string; children: ReactNode }) {
  const site = useSiteLinks();
  if (!site) return null;
  return (
    <a href={site.page(href)} target="_blank" rel="noreferrer" className="text-xs text-blue-600 hover:underline dark:text-blue-400">
      {children}
    </a>
  );
}

function Field({
  pane,
  field,
  title,
  placeholder,
  type = 'text',
  testId,
}: {
  pane: MailSignIn;
  field: keyof Credentials;
  title: ReactNode;
  placeholder: string;
  type?: 'text' | 'email' | 'secret';
  testId: string;
}) {
  const secret = type === 'secret';
  const value = pane.credentials[field];
  return (
    <div>
      {title}
      <div className="relative">
        <input
          data-testid={testId}
          className={`${input} ${secret ? 'pr-10' : ''}`}
          type={secret ? (pane.showSecrets ? 'text' : 'password') : type}
          autoComplete={secret ? 'off' : undefined}
          spellCheck={false}
          placeholder={placeholder}
          value={typeof value === 'string' ? value : ''}
          onChange={(e) => pane.updateCredentials({ [field]: e.target.value })}
        />
        {secret && (
          <button
            type="button"
            data-testid={`${testId}-eye`}
            aria-label={pane.showSecrets ? 'Hide secrets' : 'Show secrets'}
            aria-pressed={pane.showSecrets}
            title={pane.showSecrets ? 'Hide secrets' : 'Show secrets'}
            className="absolute right-2 top-1/2 -translate-y-1/2 rounded p-1 text-base text-gray-600 hover:text-gray-800 dark:text-gray-400 dark:hover:text-gray-200"
            onClick={() => pane.setShowSecrets(!pane.showSecrets)}
          >
            {pane.showSecrets ? <EyeOffIcon /> : <EyeIcon />}
          </button>
        )}
      </div>
    </div>
  );
}

const Title = ({ children, extra }: { children: ReactNode; extra?: ReactNode }) => (
  <span className={`${label} flex items-center justify-between`}>
    <span>{children}</span>
    {extra}
  </span>
);

/** One credential field of a sign-in view: what it edits, its title (with what stands beside it) and its hint. */
type FieldRow = {
  field: keyof Credentials;
  testId: string;
  title: ReactNode;
  extra?: ReactNode;
  placeholder: string;
  type?: 'text' | 'email' | 'secret';
};

/** The address a view signs in with. */
const addressRow = (title: ReactNode, placeholder: string): FieldRow => ({
  field: 'username',
  testId: 'cred-username',
  type: 'email',
  title,
  placeholder,
});
/** A secret: hidden unless the user shows it. */
const secretRow = (field: keyof Credentials, testId: string, title: ReactNode, placeholder: string): FieldRow => ({
  field,
  testId,
  type: 'secret',
  title,
  placeholder,
});

/** A view's credential fields, in order. */
function Fields({ pane, rows }: { pane: MailSignIn; rows: FieldRow[] }) {
  return (
    <>
      {rows.map(({ title, extra, ...row }) => (
        <Field key={row.testId} pane={pane} {...row} title={<Title extra={extra}>{title}</Title>} />
      ))}
    </>
  );
}

function BrowserSignInButton({ pane, service }: { pane: MailSignIn; service: 'gmail' | 'office365' }) {
  const { t } = useLanguage();
  const configured = isConfigured(pane.providerSettings[service]);
  const name = providerName(service);
  return (
    <div className="flex flex-col items-stretch gap-1">
      <button
        type="button"
        data-testid="browser-signin"
        className="btn-secondary flex items-center justify-center gap-2 disabled:cursor-not-allowed disabled:opacity-50"
        disabled={pane.isAuthenticating || !configured}
        onClick={() => void pane.startBrowserSignIn(service)}
      >
        {pane.isAuthenticating ? (
          <>
            <SpinnerIcon className="h-4 w-4 animate-spin" />
            {t('conversion_screen.authenticating')}
          </>
        ) : (
          <>
            <img src={service === 'gmail' ? '/icon/google.svg' : '/icon/microsoft.svg'} alt="" className="h-4 w-4" />
            {`Sign in with ${name}`}
          </>
        )}
      </button>
      {!configured && (
        <p className="text-xs text-gray-600 dark:text-gray-400" data-testid="signin-not-configured">
          {notSetUpNote(service, pane.providerSettings.settingsFile)}
        </p>
      )}
    </div>
  );
}

function ViewHeading({ children, info }: { children: ReactNode; info: Array<[string, string]> }) {
  return (
    <h4 className="flex items-center gap-2 text-sm font-semibold text-gray-800 dark:text-gray-100">
      {children}
      <InfoMark entries={info} />
    </h4>
  );
}

/** The browser sign-in button and the divider to the typed credentials. */
function BrowserSignIn({ pane, service }: { pane: MailSignIn; service: 'gmail' | 'office365' }) {
  return (
    <>
      <BrowserSignInButton pane={pane} service={service} />
      <Divider />
    </>
  );
}

const Divider = () => (
  <div className="my-3 flex items-center gap-2 text-xs text-gray-600 dark:text-gray-400">
    <span className="h-px flex-1 bg-gray-200 dark:bg-gray-700" />
    OR
    <span className="h-px flex-1 bg-gray-200 dark:bg-gray-700" />
  </div>
);

function Office365View({ pane }: { pane: MailSignIn }) {
  return (
    <div className="flex flex-col gap-3" data-testid="signin-office365">
      <ViewHeading
        info={[
          ['Modern Auth', 'Standard secure Microsoft connection. Recommended for Outlook/365 accounts.'],
          ['Enterprise App', 'Custom Azure AD setup. Use this if your IT policy requires a specific Client ID.'],
        ]}
      >
        Office 365
      </ViewHeading>
      <BrowserSignIn pane={pane} service="office365" />
      <Fields
        pane={pane}
        rows={[
          {
            field: 'tenantId',
            testId: 'cred-tenant',
            title: 'Tenant ID',
            extra: <GuideLink href={GUIDE_PAGES.azure}>Guides to Login</GuideLink>,
            placeholder: 'Azure Directory (tenant) ID',
          },
          { field: 'clientId', testId: 'cred-client-id', title: 'Client ID', placeholder: 'Application (client) ID' },
          secretRow('clientSecret', 'cred-client-secret', 'Client Secret', 'Application secret'),
          addressRow('User Email', `user@${PLACEHOLDER_DOMAIN}`),
        ]}
      />
    </div>
  );
}

function GmailView({ pane }: { pane: MailSignIn }) {
  const { t } = useLanguage();
  const oauth = pane.credentials.useOAuth;
  const secrets: FieldRow[] = oauth
    ? [
        secretRow('oauthToken', 'cred-oauth-token', t('conversion_screen.oauth2_token'), t('conversion_screen.oauth2_placeholder')),
        secretRow(
          'refreshToken',
          'cred-refresh-token',
          t('conversion_screen.refresh_token'),
          t('conversion_screen.refresh_token_placeholder'),
        ),
      ]
    : [secretRow('password', 'cred-password', t('conversion_screen.app_password'), t('conversion_screen.password_placeholder'))];
  return (
    <div className="flex flex-col gap-3" data-testid="signin-gmail">
      <ViewHeading
        info={[
          ['Modern Auth / OAuth2', 'Highly secure & recommended. Uses tokens instead of your main password.'],
          ['Regular Auth', 'Connect via traditional protocols using a unique 16-character "App Password".'],
        ]}
      >
        {t('conversion_screen.gmail_auth')}
        <GuideLink href={GUIDE_PAGES.gmailAuth}>(Unverified App?)</GuideLink>
      </ViewHeading>
      <BrowserSignIn pane={pane} service="gmail" />
      <div className="flex flex-wrap items-center gap-4 text-sm text-gray-700 dark:text-gray-200">
        <label className="flex items-center gap-1">
          <input type="radio" name="gmail-mode" checked={!oauth} onChange={() => pane.updateCredentials({ useOAuth: false })} />
          {t('conversion_screen.use_app_password')}
        </label>
        <label className="flex items-center gap-1">
          <input type="radio" name="gmail-mode" checked={oauth} onChange={() => pane.updateCredentials({ useOAuth: true })} />
          {t('conversion_screen.use_oauth2')}
        </label>
        <GuideLink href={GUIDE_PAGES.appPassword}>Guides to Login</GuideLink>
      </div>
      <Fields pane={pane} rows={[addressRow(t('conversion_screen.gmail_address'), 'yourname@gmail.com'), ...secrets]} />
    </div>
  );
}

function ImapView({ pane }: { pane: MailSignIn }) {
  const { t } = useLanguage();
  return (
    <div className="flex flex-col gap-3" data-testid="signin-imap">
      <h4 className="flex items-center justify-between text-sm font-semibold text-gray-800 dark:text-gray-100">
        <span className="flex items-center">
          {t('conversion_screen.imap_settings')}
          <InfoMark
            entries={[
              ['Direct Sync', 'Universal protocol for cross-platform email synchronization and fetching.'],
              ['Security (SSL/TLS)', 'Encrypted channel ensures that both login details and emails remain private.'],
            ]}
          />
        </span>
        <GuideLink href={GUIDE_PAGES.imap}>Guides to Login</GuideLink>
      </h4>
      <Fields
        pane={pane}
        rows={[
          addressRow(t('conversion_screen.email_address'), `you@${PLACEHOLDER_DOMAIN}`),
          secretRow('password', 'cred-password', t('conversion_screen.password'), 'Password'),
          {
            field: 'server',
            testId: 'cred-server',
            title: t('conversion_screen.imap_server'),
            extra: (
              <button
                type="button"
                data-testid="select-server"
                className="rounded border border-blue-600 px-2 py-0.5 text-xs text-blue-600 hover:bg-blue-50 dark:hover:bg-blue-900/20 dark:text-blue-400"
                onClick={() => pane.setServerPickerOpen(true)}
              >
                Select Server
              </button>
            ),
            placeholder: `imap.${PLACEHOLDER_DOMAIN}`,
          },
          { field: 'port', testId: 'cred-port', title: t('conversion_screen.port'), placeholder: '993' },
        ]}
      />
      <label className="flex items-center gap-2 text-sm text-gray-700 dark:text-gray-200">
        <input
          type="checkbox"
          data-testid="cred-ssl"
          checked={pane.credentials.useSSL}
          onChange={(e) => pane.updateCredentials({ useSSL: e.target.checked })}
        />
        {t('conversion_screen.use_ssl_tls')}
      </label>
    </div>
  );
}

function ThunderbirdView({ pane }: { pane: MailSignIn }) {
  return (
    <div className="flex flex-col gap-3" data-testid="signin-thunderbird">
      <ViewHeading
        info={[
          ['Desktop Access', 'Directly extracts data from your local Thunderbird installation folder.'],
          ['Zero Config', 'Automatically detects your default profile. No passwords or internet required.'],
        ]}
      >
        <img src="/icon/thunderbird.svg" alt="" className="h-5 w-5" />
        Thunderbird Local Profile
      </ViewHeading>
      <p className="text-sm text-gray-600 dark:text-gray-300">
        Emails will be imported directly into your local Thunderbird profile under &quot;Local Folders&quot;.
      </p>
      <button
        type="button"
        data-testid="detect-profile"
        className="btn-primary flex items-center justify-center gap-2 disabled:opacity-50"
        disabled={pane.isAuthenticating}
        onClick={() => void pane.authenticateService()}
      >
        {pane.isAuthenticating && <SpinnerIcon className="h-4 w-4 animate-spin" />}
        {pane.isAuthenticating ? 'Detecting Profile...' : 'Detect Default Profile'}
      </button>
    </div>
  );
}

/** The sign-in view of the chosen service with its error box and action row. */
export function MailSignInView({ pane }: { pane: MailSignIn }) {
  const { t } = useLanguage();
  const service = pane.emailService;
  // A shown error pushes the action row down: the error and the button to try again are
  // brought into view together, clear of the screen's sticky action row, so nobody has to
  // scroll to retry.
  const actions = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (pane.authError !== null) actions.current?.scrollIntoView?.({ block: 'nearest' });
  }, [pane.authError]);
  return (
    <div className="flex flex-col gap-4">
      {service === 'office365' && <Office365View pane={pane} />}
      {service === 'gmail' && <GmailView pane={pane} />}
      {service === 'imap' && <ImapView pane={pane} />}
      {service === 'thunderbird' && <ThunderbirdView pane={pane} />}
      {pane.authError !== null && (
        <div
          role="alert"
          data-testid="auth-error"
          className="rounded-lg border border-red-300 bg-red-50 p-3 text-sm text-red-700 dark:border-red-800 dark:bg-red-900/20 dark:text-red-300"
        >
          {`${t('conversion_screen.auth_error')} - ${pane.authError}`}
        </div>
      )}
      {service !== 'thunderbird' && (
        <div ref={actions} data-testid="signin-actions" className="flex scroll-mb-16 flex-wrap items-center justify-end gap-3">
          {service === 'imap' && (
            <p className="mr-auto text-xs text-gray-600 dark:text-gray-300">
              <strong>Important Note:</strong> This software allows you to import MBOX files directly into popular email services and
              platforms, including enterprise and self-hosted environments.{' '}
              <button
                type="button"
                className="text-blue-600 hover:underline dark:text-blue-400"
                onClick={() => pane.setSupportedServicesOpen(true)}
              >
                Supported Services
              </button>
            </p>
          )}
          {pane.isAuthenticating && (
            <button type="button" data-testid="auth-cancel" className="btn-secondary" onClick={pane.cancelAuthentication}>
              {t('conversion_screen.button_cancel')}
            </button>
          )}
          <button
            type="button"
            data-testid="authenticate"
            className="btn-primary flex items-center gap-2 disabled:opacity-50"
            disabled={pane.isAuthenticating}
            onClick={() => void pane.authenticateService()}
          >
            {pane.isAuthenticating && <SpinnerIcon className="h-4 w-4 animate-spin" />}
            {pane.isAuthenticating ? t('conversion_screen.authenticating') : t('conversion_screen.authenticate')}
          </button>
        </div>
      )}
      <ImapServerPicker pane={pane} />
      <SupportedServicesDialog isOpen={pane.isSupportedServicesOpen} onClose={() => pane.setSupportedServicesOpen(false)} />
    </div>
  );
}

export function ImapServerPicker({ pane }: { pane: MailSignIn }) {
  const presets = useMemo(() => imapServerPresets(pane.providerSettings.imapHosts), [pane.providerSettings.imapHosts]);
  if (!pane.isServerPickerOpen) return null;
  const shown = filterPresets(presets, pane.serverSearch);
  const close = () => pane.setServerPickerOpen(false);
  const choose = (preset: ImapServerPreset) => {
    pane.updateCredentials({ server: preset.host, port: preset.port, useSSL: presetUsesTls(preset) });
    pane.setServerPickerOpen(false);
    pane.setServerSearch('');
  };
  return (
    <DialogOverlay onDismiss={close} labelledBy="server-picker-title">
      <div
        data-testid="server-picker"
        className="flex max-h-[85vh] w-[760px] max-w-[95vw] flex-col rounded-lg bg-white shadow-xl dark:bg-gray-800"
      >
        <div className="flex items-center justify-between border-b border-gray-200 px-4 py-3 dark:border-gray-700">
          <h3 id="server-picker-title" className="text-base font-semibold text-gray-800 dark:text-gray-100">
            Select IMAP Server
          </h3>
          <button type="button" aria-label="Close" onClick={close} className="text-gray-600 hover:text-gray-800 dark:text-gray-400">
            <CrossIcon className="h-5 w-5" />
          </button>
        </div>
        <div className="px-4 py-3">
          <input
            data-testid="server-search"
            className={input}
            placeholder="Search servers by name or host..."
            value={pane.serverSearch}
            onChange={(e) => pane.setServerSearch(e.target.value)}
          />
        </div>
        <div className="flex-1 overflow-y-auto px-4">
          <table className="w-full text-left text-sm">
            <thead className="sticky top-0 bg-white text-xs uppercase text-gray-600 dark:bg-gray-800 dark:text-gray-400">
              <tr>
                <th className="py-2">Provider</th>
                <th className="py-2">Host</th>
                <th className="py-2">Port</th>
                <th className="py-2">Security</th>
                <th className="py-2">Action</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((preset) => (
                <tr key={preset.provider} data-testid="server-row" className="border-t border-gray-100 dark:border-gray-700">
                  <td className="py-2 pr-2">
                    <span className="block text-gray-800 dark:text-gray-100">{preset.provider}</span>
                    <span className="block text-xs text-gray-600 dark:text-gray-400">{preset.note}</span>
                  </td>
                  <td className="py-2 pr-2 font-mono text-xs">{preset.host}</td>
                  <td className="py-2 pr-2">{preset.port}</td>
                  <td className="py-2 pr-2">{preset.encryption}</td>
                  <td className="py-2">
                    <button type="button" className="btn-primary px-2 py-1 text-xs" onClick={() => choose(preset)}>
                      Select
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {shown.length === 0 && <p className="py-6 text-center text-sm text-gray-600 dark:text-gray-400">No matching servers found.</p>}
        </div>
        <div className="flex justify-end border-t border-gray-200 px-4 py-3 dark:border-gray-700">
          <button type="button" className="btn-secondary" onClick={close}>
            Close
          </button>
        </div>
      </div>
    </DialogOverlay>
  );
}
