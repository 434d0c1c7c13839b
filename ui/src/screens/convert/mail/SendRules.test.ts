import { describe, expect, it } from 'vitest';
import { DEFAULT_IMAP_PRESETS, filterPresets, imapServerPresets, presetUsesTls } from '../../../config/imapPresets';
import {
  DEFAULT_CREDENTIALS,
  credentialCheckValues,
  destinationName,
  missingInput,
  outcomeLine,
  profileName,
  sendErrorText,
  sendSummary,
  sentEntry,
  stoppedPartOf,
  stoppedSummary,
  type Credentials,
  type MailServiceId,
} from './SendRules';
import { datesReversed } from '../files/ConvertRules';

const form = (patch: Partial<Credentials>): Credentials => ({ ...DEFAULT_CREDENTIALS, ...patch });

describe('the credential checks', () => {
  it('asks for the first missing input, in order, per service', () => {
    const cases: Array<[MailServiceId, Partial<Credentials>, string | null]> = [
      ['office365', {}, 'Please enter the Tenant ID'],
      ['office365', { tenantId: 't' }, 'Please enter the Client ID'],
      ['office365', { tenantId: 't', clientId: 'c' }, 'Please enter the Client Secret'],
      ['office365', { tenantId: 't', clientId: 'c', clientSecret: 's' }, 'Please enter the User Email'],
      ['office365', { tenantId: 't', clientId: 'c', clientSecret: 's', username: 'u@x' }, null],
      ['imap', { password: 'p', server: 's', port: '993' }, 'Please enter your email address'],
      ['imap', { username: 'u@x', server: 's' }, 'Please enter either a password or OAuth token'],
      ['imap', { username: 'u@x', oauthToken: 'tok' }, 'Please enter the IMAP server address'],
      ['imap', { username: 'u@x', password: 'p', server: 's', port: '  ' }, 'Please enter the server port'],
      ['imap', { username: 'u@x', password: 'p', server: 's', port: '993' }, null],
      ['gmail', { username: ' ' }, 'Please enter your Gmail address'],
      ['gmail', { username: 'me@gmail.com', useOAuth: true }, 'Please enter either your App Password or OAuth token'],
      ['gmail', { username: 'me@gmail.com', useOAuth: true, oauthToken: 'typed' }, null],
      ['thunderbird', {}, null],
    ];
    for (const [service, patch, expected] of cases) {
      expect([service, patch, missingInput(service, form(patch))]).toEqual([service, patch, expected]);
    }
  });

  it('gives each service its own check values', () => {
    const filled = form({
      username: 'u@x',
      password: 'pw',
      server: 'imap.x',
      port: '143',
      useSSL: false,
      tenantId: 't',
      clientId: 'c',
      clientSecret: 's',
      oauthToken: 'tok',
      refreshToken: 'ref',
    });
    expect(credentialCheckValues('gmail', filled)).toMatchObject({
      username: 'u@x',
      password: 'pw',
      server: '',
      destinationFolder: 'INBOX',
      clientSecret: '',
      useSsl: true,
      useOauth: false,
      oauthToken: '',
    });
    expect(credentialCheckValues('office365', filled)).toMatchObject({
      username: 'u@x',
      password: '',
      destinationFolder: '',
      tenantId: 't',
      clientId: 'c',
      clientSecret: 's',
      useSsl: true,
      oauthToken: '',
    });
    expect(credentialCheckValues('thunderbird', filled)).toMatchObject({ username: '', server: '', useSsl: false });
    expect(credentialCheckValues('imap', filled)).toMatchObject({
      username: 'u@x',
      password: 'pw',
      server: 'imap.x',
      port: '143',
      useSsl: false,
      destinationFolder: 'INBOX',
      oauthToken: 'tok',
      refreshToken: 'ref',
      tenantId: '',
    });
  });

  it('names a Thunderbird profile after its folder', () => {
    expect(profileName('C:\\Users\\me\\Profiles\\abc.default')).toBe('abc.default');
    expect(profileName('/home/me/.thunderbird/xyz.default-release')).toBe('xyz.default-release');
    expect(profileName('')).toBe('Default Profile');
    expect(profileName(undefined)).toBe('Default Profile');
  });
});

describe('the send outcome', () => {
  it('sums the files and writes every error with its file name', () => {
    const summary = sendSummary([
      { fileName: '1.mbox', success: true, sentCount: 4, totalCount: 5, result: { Errors: ['msg 3 refused'] } },
      { fileName: '2.mbox', success: false, error: 'Backend failed: boom' },
    ]);
    expect(summary).toMatchObject({
      Success: false,
      SentCount: 4,
      TotalCount: 5,
      Errors: ['1.mbox: msg 3 refused', '2.mbox: Backend failed: boom'],
      Message: 'Completed with errors. 1 file(s) failed completely, 2 individual errors.',
    });
    expect(sendSummary([{ fileName: 'a', success: true, sentCount: 1, totalCount: 1, result: {} }])).toMatchObject({
      Success: true,
      Message: 'Successfully sent messages from 1 file(s)',
      Errors: [],
    });
  });

  it('counts a stopped file with what the server held, beside the finished ones', () => {
    const part = (sent: number, total: number) => ({ sent, total, processed: sent, alreadyThere: 0 });
    const first = sentEntry('1.mbox', { Success: true, SentCount: 3, TotalCount: 3 });
    const cases: Array<[string, ReturnType<typeof stoppedSummary>, number, number, string[]]> = [
      ['during the first file', stoppedSummary([], '1.mbox', part(9, 20)), 9, 20, ['1.mbox 9/20 stopped']],
      ['during the second file', stoppedSummary([first], '2.mbox', part(5, 10)), 8, 13, ['1.mbox 3/3', '2.mbox 5/10 stopped']],
      ['with nothing known of the stopped file', stoppedSummary([first], '2.mbox', null), 3, 3, ['1.mbox 3/3', '2.mbox 0/0 stopped']],
      ['after the last file had ended', stoppedSummary([first], null, null), 3, 3, ['1.mbox 3/3']],
    ];
    for (const [name, summary, sent, total, files] of cases) {
      const shown = summary.ProcessedFiles!.map((f) => `${f.fileName} ${f.sentCount}/${f.totalCount}${f.stopped ? ' stopped' : ''}`);
      expect([name, summary.Cancelled, summary.Success, summary.Message, summary.SentCount, summary.TotalCount, shown]).toEqual([
        name,
        true,
        false,
        'Send operation cancelled',
        sent,
        total,
        files,
      ]);
    }
  });

  it('says what this run did: sent now, already there, processed, and a file of only refusals as failed', () => {
    const cases: Array<[string, Record<string, unknown>, Partial<ReturnType<typeof sentEntry>>]> = [
      [
        'a whole send',
        { Success: true, SentCount: 5, TotalCount: 5, ProcessedCount: 5 },
        { success: true, sentCount: 5, alreadyThere: 0, processedCount: 5 },
      ],
      [
        'a resume: the earlier send and those found there were already there',
        { Success: true, SentCount: 2855, TotalCount: 5000, ResumedFrom: 2080, SkippedCount: 65, DuplicateCount: 0, ProcessedCount: 5000 },
        { success: true, sentCount: 2855, alreadyThere: 2145, duplicates: 0, processedCount: 5000 },
      ],
      [
        'duplicates the user left out are not "already there"',
        { Success: true, SentCount: 7, TotalCount: 10, SkippedCount: 3, DuplicateCount: 3 },
        { success: true, sentCount: 7, alreadyThere: 0, duplicates: 3 },
      ],
      [
        'every message refused: failed, with the reason',
        {
          Success: false,
          SentCount: 0,
          TotalCount: 4,
          ProcessedCount: 4,
          Errors: ['Message 1 (a): [LIMIT] Mail too large', 'Message 2 (b): x'],
        },
        { success: false, sentCount: 0, error: 'None of its 4 messages was sent: Message 1 (a): [LIMIT] Mail too large' },
      ],
      [
        'one of many refused: counted, not failed',
        { Success: false, SentCount: 409, TotalCount: 410, Errors: ['Message 403 (Report 403): [OVERQUOTA] Quota exceeded'] },
        { success: true, sentCount: 409, processedCount: 410 },
      ],
    ];
    for (const [name, reply, want] of cases) expect([name, sentEntry('f.mbox', reply)]).toEqual([name, expect.objectContaining(want)]);
    // a send that checked the server counts what it left out as already there
    expect(sentEntry('f', { Success: true, SentCount: 3, TotalCount: 10, SkippedCount: 7, DuplicateCount: 7 }, true)).toMatchObject({
      alreadyThere: 7,
      duplicates: 0,
    });

    const resumed = sendSummary(
      [
        sentEntry('1.mbox', {
          Success: true,
          SentCount: 2855,
          TotalCount: 5000,
          ResumedFrom: 2080,
          SkippedCount: 65,
          ProcessedCount: 5000,
        }),
      ],
      'Walk Close',
    );
    expect(resumed).toMatchObject({ SentCount: 2855, ProcessedCount: 5000, AlreadyThereCount: 2145 });
    expect(outcomeLine(resumed)).toBe('2,855 sent to Walk Close; 2,145 were already there');
    // after a stop, what was processed, not what was planned
    const stopped = stoppedSummary(
      [],
      '1.mbox',
      stoppedPartOf({ Cancelled: true, SentCount: 2433, TotalCount: 5065, ProcessedCount: 2433 }),
    );
    expect(stopped).toMatchObject({ ProcessedCount: 2433, TotalCount: 5065, SentCount: 2433 });
  });

  it('takes reversed send dates for what they are; equal or open ones pass', () => {
    const cases: Array<[string | null, string | null, boolean]> = [
      ['2024-03-02', '2024-03-01', true],
      ['2024-03-01', '2024-03-01', false],
      ['2024-03-01', '2024-12-31', false],
      ['2024-03-01', null, false],
      [null, '2024-03-01', false],
    ];
    for (const [start, end, reversed] of cases) expect([start, end, datesReversed({ start, end })]).toEqual([start, end, reversed]);
  });

  it('a send the dates left empty everywhere says so, and is no failure', () => {
    const empty = { Success: true, SentCount: 0, TotalCount: 0, NothingInRange: true, Message: 'No messages in the chosen dates' };
    const all = sendSummary([sentEntry('1.mbox', empty), sentEntry('2.mbox', empty)]);
    expect(all).toMatchObject({ Success: true, NothingInRange: true, Message: 'No messages in the chosen dates', Errors: [] });
    expect(all.ProcessedFiles!.every((f) => f.nothingInRange && f.success)).toBe(true);
    const mixed = sendSummary([sentEntry('1.mbox', { Success: true, SentCount: 2, TotalCount: 2 }), sentEntry('2.mbox', empty)]);
    expect(mixed).toMatchObject({ Success: true, SentCount: 2, Message: 'Successfully sent messages from 2 file(s)' });
    expect(mixed.NothingInRange).toBeUndefined();
    // a reply that failed is not "nothing in range", whatever else it says
    expect(sentEntry('3.mbox', { Success: false, NothingInRange: true }).nothingInRange).toBeUndefined();
  });

  it('maps a failure to the error box text, first match wins', () => {
    const cases: Array<[string, string]> = [
      ['invalid token', 'Authentication error: invalid token. Please sign in again.'],
      ['Backend command failed: auth', 'Authentication error: Backend command failed: auth. Please sign in again.'],
      ['Backend command failed: 1', 'Backend error: Unable to process the request. Backend command failed: 1'],
      ['Connection reset', 'Network error: Connection reset. Please check your internet connection.'],
      ['disk full', 'disk full'],
      ['', 'Failed to send emails'],
    ];
    for (const [message, shown] of cases) expect(sendErrorText(message)).toBe(shown);
  });

  it('trims a custom folder name', () => {
    expect(destinationName('Custom', '  Old Mail  ')).toBe('Old Mail');
    expect(destinationName('Custom', '   ')).toBe('');
    expect(destinationName('Sent', 'ignored')).toBe('Sent');
  });
});

describe('the IMAP server presets', () => {
  it('has 28 rows that all turn TLS on, bridges on loopback port 1143', () => {
    expect(DEFAULT_IMAP_PRESETS).toHaveLength(28);
    expect(DEFAULT_IMAP_PRESETS.every(presetUsesTls)).toBe(true);
    const bridges = DEFAULT_IMAP_PRESETS.filter((p) => p.encryption === 'STARTTLS');
    expect(bridges.map((p) => [p.host, p.port])).toEqual([
      ['127.0.0.1', '1143'],
      ['127.0.0.1', '1143'],
    ]);
  });

  it('filters by label or host in any case, and takes hosts from the settings', () => {
    const presets = imapServerPresets({ 'Zoho EU': 'imap.eu.example', Nobody: 'x' });
    expect(filterPresets(presets, 'zoho').map((p) => p.provider)).toEqual(['Zoho Mail', 'Zoho EU']);
    expect(filterPresets(presets, 'ZOHO')).toHaveLength(2);
    expect(filterPresets(presets, 'eu.example').map((p) => p.provider)).toEqual(['Zoho EU']);
    expect(filterPresets(presets, 'no such server')).toEqual([]);
    expect(filterPresets(presets, '')).toHaveLength(28);
    expect(DEFAULT_IMAP_PRESETS.find((p) => p.provider === 'Zoho EU')?.host).toBe('imap.zoho.eu');
  });
});
