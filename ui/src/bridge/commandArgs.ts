// The argument keys and types of every command the page calls, as the host
// reads them. The mock host checks calls against this table, so a page test
// fails the way the real host would when a key is missing or mistyped.

export type ArgType = 'string' | 'boolean' | 'i32' | 'number' | 'string[]' | 'object' | 'any' | 'filters';

export interface ArgRule {
  key: string;
  type: ArgType;
  optional?: boolean;
}

// The rows keep their keys and types as literal types, so that the command
// client can type each command's arguments from this table.
const req = <K extends string, T extends ArgType>(key: K, type: T) => ({ key, type }) as { key: K; type: T; optional?: false };
const opt = <K extends string, T extends ArgType>(key: K, type: T) =>
  ({ key, type, optional: true }) as { key: K; type: T; optional: true };
const label = req('label', 'string');

export const COMMAND_ARGS = {
  // framework: the page's window
  'plugin:window|minimize': [label],
  'plugin:window|maximize': [label],
  'plugin:window|unmaximize': [label],
  'plugin:window|is_maximized': [label],
  'plugin:window|close': [label],
  'plugin:window|start_dragging': [label],
  'plugin:window|internal_toggle_maximize': [label],
  'plugin:window|set_size': [label, req('width', 'number'), req('height', 'number')],
  'plugin:window|set_min_size': [label, req('width', 'number'), req('height', 'number')],
  'plugin:window|set_resizable': [label, req('value', 'boolean')],
  'plugin:window|center': [label],
  // framework: folders, files and pickers
  'plugin:path|resolve_directory': [req('directory', 'string')],
  'plugin:fs|exists': [req('path', 'string')],
  'plugin:fs|mkdir': [req('path', 'string'), opt('recursive', 'boolean')],
  'plugin:fs|stat': [req('path', 'string')],
  'plugin:dialog|open': [
    opt('multiple', 'boolean'),
    opt('directory', 'boolean'),
    opt('filters', 'filters'),
    opt('title', 'string'),
    opt('defaultPath', 'string'),
  ],

  // the host's own commands
  greet: [req('name', 'string')],
  open_url: [req('url', 'string')],
  confirm_close_app: [],
  cancel_close_app: [],
  secure_store_get: [req('key', 'string')],
  secure_store_set: [req('key', 'string'), req('value', 'string')],
  secure_store_delete: [req('key', 'string')],
  // browser sign-in: the provider settings, the token requests
  get_provider_settings: [],
  exchange_oauth2_token: (['code', 'codeVerifier', 'clientId', 'clientSecret', 'redirectUri', 'tokenEndpoint'] as const).map((k) =>
    req(k, 'string'),
  ),
  refresh_oauth2_token: (['service', 'refreshToken', 'clientId', 'clientSecret', 'tokenEndpoint'] as const).map((k) => req(k, 'string')),
  scan_folder_for_pst_files: [req('folderPath', 'string')],
  detect_outlook_pst_files: [req('detectionId', 'string')],
  cancel_detection: [req('detectionId', 'string')],
  clear_pst_cache: [],
  pst_explore: [req('pstFilePath', 'string')],
  pst_extract_folder: [req('pstFilePath', 'string'), req('folderId', 'string')],
  pst_item_body: [req('extractionId', 'string'), req('index', 'i32')],
  pst_extract_attachment: [req('pstFilePath', 'string'), req('messageId', 'string'), req('attachmentIndex', 'i32')],
  pst_convert: [
    req('pstFilePath', 'string'),
    req('format', 'string'),
    req('outputDirectory', 'string'),
    req('messageId', 'string'),
    opt('options', 'any'),
  ],
  pst_merge: [req('inputFiles', 'string[]'), req('outputFilePath', 'string')],
  pst_send: [
    req('pstFilePath', 'string'),
    req('emailService', 'string'),
    req('username', 'string'),
    req('password', 'string'),
    req('server', 'string'),
    req('destinationFolder', 'string'),
    req('tenantId', 'string'),
    req('clientId', 'string'),
    req('clientSecret', 'string'),
    req('port', 'string'),
    req('useSsl', 'boolean'),
    req('useOauth', 'boolean'),
    req('oauthToken', 'string'),
    req('refreshToken', 'string'),
    opt('removeDuplicates', 'boolean'),
    opt('sendWithoutAttachments', 'boolean'),
    opt('preserveStructure', 'boolean'),
    opt('options', 'any'),
  ],
  validate_credentials: [
    req('emailService', 'string'),
    req('username', 'string'),
    req('password', 'string'),
    req('server', 'string'),
    req('destinationFolder', 'string'),
    req('tenantId', 'string'),
    req('clientId', 'string'),
    req('clientSecret', 'string'),
    req('port', 'string'),
    req('useSsl', 'boolean'),
    req('useOauth', 'boolean'),
    req('oauthToken', 'string'),
    req('refreshToken', 'string'),
  ],
  pst_pause: [req('conversionId', 'string')],
  pst_resume: [req('conversionId', 'string')],
  pst_cancel: [req('conversionId', 'string')],
  pst_resume_available: [req('pstFilePath', 'string')],
  pst_read_logs: [],
} satisfies Record<string, readonly ArgRule[]>;

/** The rows of a command by its name as sent, or nothing for a name the table does not know. */
export function commandRules(cmd: string): readonly ArgRule[] | undefined {
  return Object.prototype.hasOwnProperty.call(COMMAND_ARGS, cmd) ? (COMMAND_ARGS as Record<string, readonly ArgRule[]>)[cmd] : undefined;
}

const EXPECTED: Record<ArgType, string> = {
  string: 'a string',
  boolean: 'a boolean',
  i32: 'i32',
  number: 'a number',
  'string[]': 'a sequence of strings',
  object: 'a map',
  any: 'any value',
  filters: 'a sequence of filters',
};

/** How the host's reader names a value it did not expect. */
export function describeValue(value: unknown): string {
  if (value === null) return 'null';
  if (typeof value === 'boolean') return `boolean \`${value}\``;
  if (typeof value === 'number') {
    return Number.isInteger(value) ? `integer \`${value}\`` : `floating point \`${value}\``;
  }
  if (typeof value === 'string') return `string ${JSON.stringify(value)}`;
  if (Array.isArray(value)) return 'a sequence';
  return 'a map';
}

function matches(type: ArgType, value: unknown): boolean {
  switch (type) {
    case 'string':
      return typeof value === 'string';
    case 'boolean':
      return typeof value === 'boolean';
    case 'number':
      return typeof value === 'number' && Number.isFinite(value);
    case 'i32':
      return typeof value === 'number' && Number.isInteger(value) && value >= -2147483648 && value <= 2147483647;
    case 'string[]':
      return Array.isArray(value) && value.every((v) => typeof v === 'string');
    case 'object':
      return value !== null && typeof value === 'object' && !Array.isArray(value);
    case 'filters':
      return (
        Array.isArray(value) &&
        value.every(
          (f) =>
            f !== null &&
            typeof f === 'object' &&
            typeof (f as { name?: unknown }).name === 'string' &&
            Array.isArray((f as { extensions?: unknown }).extensions) &&
            (f as { extensions: unknown[] }).extensions.every((e) => typeof e === 'string'),
        )
      );
    case 'any':
      return true;
  }
}

/**
 * Checks a call's arguments in table order; answers the host's rejection
 * text for the first bad one, or null when the call is well formed.
 */
export function checkArgs(cmd: string, args: Record<string, unknown>, rules: readonly ArgRule[]): string | null {
  for (const rule of rules) {
    const present = Object.prototype.hasOwnProperty.call(args, rule.key) && args[rule.key] !== undefined;
    const value = present ? args[rule.key] : undefined;
    const prefix = `invalid args \`${rule.key}\` for command \`${cmd}\`: `;
    if (!present) {
      if (rule.optional) continue;
      return `${prefix}command ${cmd} missing required key ${rule.key}`;
    }
    if (value === null && rule.optional) continue;
    if (!matches(rule.type, value)) {
      return `${prefix}invalid type: ${describeValue(value)}, expected ${EXPECTED[rule.type]}`;
    }
  }
  return null;
}
