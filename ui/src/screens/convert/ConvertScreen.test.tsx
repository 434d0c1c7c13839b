import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { installMockHost, type MockHost } from '../../bridge/mockHost';
import { AppProvider } from '../../state/AppProvider';
import { createInitialState, type PstFileEntry } from '../../state/appState';
import { LanguageProvider } from '../../state/LanguageProvider';
import { ConvertScreen } from './ConvertScreen';

function entry(path: string, status: PstFileEntry['status'] = 'ready'): PstFileEntry {
  const name = path.slice(path.lastIndexOf('/') + 1);
  return { id: path, name, path, size: 10, status, error: null, lastModified: 0, folderTree: null };
}

interface Pending {
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
}

/** A host whose conversions wait until the test answers them. */
function setUp(paths: string[], format = 'eml', prepare?: (host: MockHost) => void, outputPath = '/home/me/out') {
  const host = installMockHost();
  const pending: Pending[] = [];
  host.handle('pst_read_logs', () => []);
  host.handle('pst_resume_available', () => '');
  host.handle('pst_convert', (args) => new Promise((resolve) => pending.push({ args, resolve })));
  host.handle('pst_merge', (args) => new Promise((resolve) => pending.push({ args, resolve })));
  for (const cmd of ['pst_pause', 'pst_resume', 'pst_cancel']) host.handle(cmd, () => 'ok');
  prepare?.(host);
  const state = createInitialState();
  state.currentScreen = 'convert';
  state.pstFiles = paths.map((p) => entry(p));
  state.exportSettings.format = format;
  state.exportSettings.outputPath = outputPath;
  const view = render(
    <LanguageProvider>
      <AppProvider initialState={state}>
        <ConvertScreen />
      </AppProvider>
    </LanguageProvider>,
  );
  const answer = async (reply: unknown) => {
    await waitFor(() => expect(pending.length).toBeGreaterThan(0));
    await act(async () => pending.shift()!.resolve(reply));
  };
  return { host, pending, answer, unmount: view.unmount };
}

const start = () => fireEvent.click(screen.getByTestId('start-export'));

describe('ConvertScreen export to files', () => {
  it('merges two calendar files into one MBOX file, and converts a calendar and a mailbox one by one', async () => {
    const merge = setUp(['/in/a.ics', '/in/B.ICS'], 'mbox');
    expect(screen.getByTestId('start-export')).toHaveTextContent('Export All Files');
    start();
    await waitFor(() => expect(merge.host.callsOf('pst_merge')).toHaveLength(1));
    const [args] = merge.host.callsOf('pst_merge');
    expect(args.inputFiles).toEqual(['/in/a.ics', '/in/B.ICS']);
    expect(args.outputFilePath).toMatch(/^\/home\/me\/out\/merged_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.mbox$/);
    expect(merge.host.callsOf('pst_convert')).toHaveLength(0);
    await merge.answer({ Success: true });
    expect(await screen.findByTestId('conversion-results')).toHaveTextContent('Successfully merged MBOX files');
  });

  it('converts an .ics and an .mbox file one by one as MBOX', async () => {
    const mixed = setUp(['/in/a.ics', '/in/b.mbox'], 'mbox');
    start();
    await mixed.answer({ Success: true });
    await mixed.answer({ Success: true });
    const calls = mixed.host.callsOf('pst_convert');
    expect(calls.map((c) => c.pstFilePath)).toEqual(['/in/a.ics', '/in/b.mbox']);
    expect(calls[0]).toMatchObject({ format: 'MBOX', outputDirectory: '/home/me/out', messageId: 'all' });
    expect(Object.keys(calls[0].options as object)).toHaveLength(14);
    expect(mixed.host.callsOf('pst_merge')).toHaveLength(0);
  });

  it('three files with the second failing: three rows, the summary, and the stored keys stay', async () => {
    const run = setUp(['/in/1.mbox', '/in/2.mbox', '/in/3.mbox']);
    start();
    act(() => run.host.emit('convert-started', { conversionId: 'c1', filePath: '/in/1.mbox', checkpointPath: '/cp/1' }));
    await run.answer({ Success: true, TotalConverted: 4 });
    act(() => run.host.emit('convert-started', { conversionId: 'c2', filePath: '/in/2.mbox', checkpointPath: '/cp/2' }));
    await run.answer({ Error: 'unreadable mailbox' });
    await run.answer({ ConvertedFiles: ['x.eml'] });
    const rows = await screen.findAllByTestId('result-row');
    expect(rows.map((r) => r.textContent)).toEqual(['1.mbox4', '2.mboxFailed: unreadable mailbox', '3.mboxSuccess']);
    // a failed file is not listed under a success heading
    expect(screen.getByTestId('conversion-results')).toHaveAttribute('data-tone', 'partial');
    expect(screen.getByTestId('conversion-results')).toHaveTextContent('Conversion Completed with Errors');
    expect(screen.getByTestId('conversion-error')).toHaveTextContent('1 of 3 file(s) failed to convert. See results for details.');
    expect(window.localStorage.getItem('lastConversionCheckpointPath')).toBe('/cp/2');
    expect(window.localStorage.getItem('lastConversionPstPath')).toBe('/in/2.mbox');
  });

  it.each([
    ['a finished run', { Success: true, TotalConverted: 2 }, 'conversion-results'],
    ['a failed run', { Error: 'unreadable mailbox' }, 'conversion-results'],
  ])('when %s ends, the focus goes to its outcome', async (_name, reply, where) => {
    const run = setUp(['/in/1.mbox']);
    screen.getByTestId('start-export').focus();
    start();
    await run.answer(reply);
    await screen.findByTestId(where);
    expect(document.activeElement?.tagName).toBe('H3');
    expect(screen.getByTestId(where).contains(document.activeElement)).toBe(true);
  });

  it('a run with no failure removes the stored keys', async () => {
    const run = setUp(['/in/1.mbox']);
    expect(screen.getByTestId('start-export')).toHaveTextContent('Export File');
    start();
    act(() => run.host.emit('convert-started', { conversionId: 'c1', filePath: '/in/1.mbox', checkpointPath: '/cp/1' }));
    expect(window.localStorage.getItem('lastConversionCheckpointPath')).toBe('/cp/1');
    await run.answer({ Success: true });
    await screen.findByTestId('conversion-results');
    expect(window.localStorage.getItem('lastConversionCheckpointPath')).toBeNull();
    expect(window.localStorage.getItem('lastConversionPstPath')).toBeNull();
  });

  it('cancel mid-run marks that run only: its late reply changes nothing, a later run runs to its end', async () => {
    const run = setUp(['/in/1.mbox', '/in/2.mbox']);
    start();
    act(() => run.host.emit('convert-started', { conversionId: 'c1', filePath: '/in/1.mbox', checkpointPath: '' }));
    fireEvent.click(screen.getByTestId('cancel-run'));
    expect(await screen.findByTestId('conversion-error')).toHaveTextContent('Conversion cancelled by user');
    expect(run.host.callsOf('pst_cancel')).toEqual([{ conversionId: 'c1' }]);

    // A new run starts before the cancelled one's call has come back.
    fireEvent.click(screen.getByTestId('start-export'));
    await waitFor(() => expect(run.pending).toHaveLength(2));
    await act(async () => run.pending.shift()!.resolve({ Success: true })); // the cancelled run's reply
    expect(screen.getByTestId('conversion-progress')).toBeInTheDocument();
    await run.answer({ Success: true });
    await run.answer({ Success: true });
    expect(await screen.findAllByTestId('result-row')).toHaveLength(2);
    expect(run.host.callsOf('pst_convert')).toHaveLength(3);
    expect(screen.queryByTestId('conversion-error')).toBeNull();
  });

  it('a failed cancel leaves the run going', async () => {
    const run = setUp(['/in/1.mbox'], 'eml', (host) => host.fail('pst_cancel', 'no such run'));
    start();
    act(() => run.host.emit('convert-started', { conversionId: 'c1', filePath: '/in/1.mbox' }));
    fireEvent.click(screen.getByTestId('cancel-run'));
    expect(await screen.findByTestId('conversion-error')).toHaveTextContent('Failed to cancel conversion: no such run');
    expect(screen.getByTestId('conversion-progress')).toBeInTheDocument();
  });

  it('pause and resume go to the current run; progress of another run is ignored', async () => {
    const run = setUp(['/in/1.mbox']);
    start();
    act(() => run.host.emit('convert-started', { conversionId: 'c1', filePath: '/in/1.mbox' }));
    act(() => run.host.emit('convert-progress', { conversionId: 'c1', current: 3, total: 10 }));
    act(() => run.host.emit('convert-progress', { conversionId: 'other', current: 9, total: 10 }));
    expect(screen.getByTestId('progress-count')).toHaveTextContent('3 of 10');
    expect(screen.getByTestId('progress-label')).toHaveTextContent('Converting 1.mbox...');
    fireEvent.click(screen.getByTestId('pause-run'));
    await screen.findByTestId('resume-run');
    expect(screen.getByTestId('progress-label')).toHaveTextContent('Paused: 1.mbox');
    fireEvent.click(screen.getByTestId('resume-run'));
    await screen.findByTestId('pause-run');
    expect(run.host.callsOf('pst_pause')).toEqual([{ conversionId: 'c1' }]);
    expect(run.host.callsOf('pst_resume')).toEqual([{ conversionId: 'c1' }]);
    expect(screen.getByTestId('tab-send')).toBeDisabled();
  });

  it('each pane keeps its own dates: the export filter never narrows a send, the send dates never a conversion', async () => {
    const run = setUp(['/in/1.mbox'], 'eml', (host) => {
      host.secureStore.set(
        'auth:imap',
        JSON.stringify({ provider: 'imap', email: 'me@x.org', password: 'pw', server: 'mail.x.org', port: '993' }),
      );
      host.handle('pst_send', (args) => new Promise((resolve) => run.pending.push({ args, resolve })));
    });
    // dates typed with the filter on, then the filter switched off
    fireEvent.click(screen.getByTestId('date-filter'));
    fireEvent.change(screen.getByTestId('date-start'), { target: { value: '2024-01-01' } });
    fireEvent.change(screen.getByTestId('date-end'), { target: { value: '2024-01-31' } });
    fireEvent.click(screen.getByTestId('date-filter'));

    fireEvent.click(screen.getByTestId('tab-send'));
    fireEvent.click(within(screen.getByTestId('service-imap')).getByRole('radio'));
    const sendStart = await screen.findByTestId('send-date-start');
    expect(sendStart).toHaveValue('');
    expect(screen.getByTestId('send-date-end')).toHaveValue('');
    fireEvent.click(screen.getByTestId('send-messages'));
    await waitFor(() => expect(run.pending).toHaveLength(1));
    expect(run.pending[0].args.options).toMatchObject({ startDate: null, endDate: null });
    await run.answer({ Success: true, SentCount: 2, TotalCount: 2 });
    fireEvent.click(await screen.findByTestId('send-more-files'));

    // the send's own dates go with the send; a date cleared again is no date
    fireEvent.change(screen.getByTestId('send-date-start'), { target: { value: '2024-03-01' } });
    fireEvent.change(screen.getByTestId('send-date-end'), { target: { value: '2024-03-31' } });
    fireEvent.change(screen.getByTestId('send-date-end'), { target: { value: '' } });
    fireEvent.click(screen.getByTestId('send-messages'));
    await waitFor(() => expect(run.pending).toHaveLength(1));
    expect(run.pending[0].args.options).toMatchObject({ startDate: '2024-03-01', endDate: null });
    await run.answer({ Success: true, SentCount: 1, TotalCount: 2 });

    fireEvent.click(screen.getByTestId('tab-convert'));
    expect(screen.getByTestId('date-start')).toHaveValue('2024-01-01');
    start();
    await waitFor(() => expect(run.pending).toHaveLength(1));
    expect(run.pending[0].args.options).toMatchObject({ dateFilterEnabled: false, startDate: '2024-01-01', endDate: '2024-01-31' });
  });

  it.each([
    ['messages', 'No messages in the chosen dates'],
    ['events', 'No events in the chosen dates'],
  ])('a file the dates leave without %s is a neutral row, and a run of only such files no success', async (_kind, text) => {
    const run = setUp(['/in/1.ics', '/in/2.ics'], 'pdf');
    start();
    await run.answer({ Success: true, TotalConverted: 0, NothingInRange: true, Message: text });
    await run.answer({ Success: true, TotalConverted: 0, NothingInRange: true, Message: text });
    const results = await screen.findByTestId('conversion-results');
    expect(results).toHaveAttribute('data-tone', 'nothing');
    expect(within(results).getByRole('heading')).toHaveTextContent(text);
    expect(results).not.toHaveTextContent('Conversion Completed');
    expect(screen.getAllByTestId('result-nothing').map((r) => r.textContent)).toEqual([text, text]);
    expect(screen.queryByTestId('saved-to')).toBeNull();
    expect(screen.queryByTestId('conversion-error')).toBeNull();

    // beside a converted file the run is a success, and the empty one still says why
    fireEvent.click(screen.getByTestId('convert-more'));
    start();
    await run.answer({ Success: true, TotalConverted: 3 });
    await run.answer({ Success: true, TotalConverted: 0, NothingInRange: true, Message: text });
    await waitFor(() => expect(screen.getByTestId('conversion-results')).toHaveAttribute('data-tone', 'success'));
    expect(screen.getAllByTestId('result-row').map((r) => r.textContent)).toEqual(['1.ics3', `2.ics${text}`]);
    expect(screen.queryByTestId('result-failed')).toBeNull();
  });

  it('a start date after the end date says so and keeps the export button off until the dates are in order', async () => {
    const run = setUp(['/in/1.mbox']);
    fireEvent.click(screen.getByTestId('date-filter'));
    fireEvent.change(screen.getByTestId('date-start'), { target: { value: '2024-05-02' } });
    // typed as digits
    fireEvent.change(screen.getByTestId('date-end'), { target: { value: '20240501' } });
    expect(screen.getByTestId('date-order')).toHaveTextContent('Start date must be before end date.');
    expect(screen.getByTestId('start-export')).toBeDisabled();
    start();
    expect(run.host.callsOf('pst_convert')).toHaveLength(0);
    // the end date's calendar opens at its own month, not at today
    fireEvent.click(screen.getByTestId('date-end-calendar'));
    expect(screen.getByTestId('date-end-month-name')).toHaveTextContent('May 2024');
    fireEvent.click(screen.getByText('31'));
    expect(screen.queryByTestId('date-order')).toBeNull();
    expect(screen.getByTestId('start-export')).toBeEnabled();
    start();
    await waitFor(() => expect(run.pending).toHaveLength(1));
    expect(run.pending[0].args.options).toMatchObject({ dateFilterEnabled: true, startDate: '2024-05-02', endDate: '2024-05-31' });
  });

  it('a stopped run is resumed with its own format, folder and options after a restart, whatever the screen shows', async () => {
    const first = setUp(['/in/big.mbox'], 'pdf', (host) => host.handle('pst_resume_available', () => '/cp/big-pdf'));
    fireEvent.click(screen.getByTestId('opt-remove-duplicates'));
    start();
    act(() => first.host.emit('convert-started', { conversionId: 'c1', filePath: '/in/big.mbox', checkpointPath: '/cp/big-pdf' }));
    act(() => first.host.emit('convert-progress', { conversionId: 'c1', current: 846, total: 5000 }));
    fireEvent.click(screen.getByTestId('cancel-run'));
    expect(await screen.findByTestId('stopped-summary')).toHaveTextContent('big.mbox: stopped at 846 of 5000');
    expect(screen.getByTestId('stopped-saved-to')).toHaveTextContent('Files saved to: /home/me/out');
    // the engine was ended without an answer
    await act(async () => first.pending.shift()!.resolve({ error: 'Backend command failed: ' }));
    expect(await screen.findByTestId('resume-conversion-what')).toHaveTextContent(
      'Resume PDF export of big.mbox to /home/me/out at 846 of 5000',
    );
    expect(screen.getByTestId('stopped-summary')).toHaveTextContent('"Resume Conversion" goes on from where it stopped.');
    first.unmount();

    // started again: the screen is back at its defaults
    const again = setUp(
      ['/in/big.mbox'],
      'pst',
      (host) => host.handle('pst_resume_available', () => '/cp/big-pdf'),
      '/home/me/Desktop/ics-export',
    );
    expect(await screen.findByTestId('resume-conversion-what')).toHaveTextContent(
      'Resume PDF export of big.mbox to /home/me/out at 846 of 5000',
    );
    fireEvent.click(screen.getByTestId('resume-conversion'));
    await waitFor(() => expect(again.pending).toHaveLength(1));
    expect(again.pending[0].args).toMatchObject({ pstFilePath: '/in/big.mbox', format: 'PDF', outputDirectory: '/home/me/out' });
    expect(again.pending[0].args.options).toMatchObject({ resume: true, removeDuplicateMessages: true });
    expect(Object.keys(again.pending[0].args.options as object)).toHaveLength(14);
    act(() => again.host.emit('convert-started', { conversionId: 'c2', filePath: '/in/big.mbox', checkpointPath: '/cp/big-pdf' }));
    again.host.handle('pst_resume_available', () => null);
    await again.answer({ Success: true, TotalConverted: 5000 });
    expect(await screen.findByTestId('saved-to')).toHaveTextContent('Files saved to: /home/me/out');
    // done: nothing is left to resume
    fireEvent.click(screen.getByTestId('convert-more'));
    await waitFor(() => expect(screen.queryByTestId('resume-conversion')).toBeNull());
    expect(window.localStorage.getItem('stoppedConversions')).toBe('[]');
  });

  it('stopped into folder A, then exported whole into B: the offer is the run into A, and it resumes into A', async () => {
    let newest: string | null = null;
    const run = setUp(['/in/box.mbox'], 'eml', (host) => host.handle('pst_resume_available', () => newest));
    start();
    act(() => run.host.emit('convert-started', { conversionId: 'c1', filePath: '/in/box.mbox', checkpointPath: '/cp/box-a' }));
    act(() => run.host.emit('convert-progress', { conversionId: 'c1', current: 40, total: 90 }));
    fireEvent.click(screen.getByTestId('cancel-run'));
    newest = '/cp/box-a';
    await act(async () => run.pending.shift()!.resolve({ error: 'Backend command failed: ' }));
    await screen.findByTestId('resume-conversion');

    // the same file to the same format into another folder, to its end
    run.host.nextPick = '/home/me/b';
    fireEvent.click(screen.getByTestId('browse'));
    await waitFor(() => expect(screen.getByTestId('output-path')).toHaveValue('/home/me/b'));
    start();
    act(() => run.host.emit('convert-started', { conversionId: 'c2', filePath: '/in/box.mbox', checkpointPath: '/cp/box-b' }));
    await run.answer({ Success: true, TotalConverted: 90 });
    fireEvent.click(await screen.findByTestId('convert-more'));
    expect(await screen.findByTestId('resume-conversion-what')).toHaveTextContent(
      'Resume EML export of box.mbox to /home/me/out at 40 of 90',
    );
    fireEvent.click(screen.getByTestId('resume-conversion'));
    await waitFor(() => expect(run.pending).toHaveLength(1));
    expect(run.pending[0].args).toMatchObject({ outputDirectory: '/home/me/out', options: expect.objectContaining({ resume: true }) });
  });

  it.each([
    ['a checkpoint of another run of the file', '/cp/big-eml-b'],
    ['no checkpoint at all', null],
  ])('no Resume Conversion is offered for %s', async (_name, checkpoint) => {
    window.localStorage.setItem(
      'stoppedConversions',
      JSON.stringify([
        {
          checkpointPath: '/cp/big-eml-a',
          files: [{ path: '/in/big.mbox', name: 'big.mbox' }],
          format: 'eml',
          outputPath: '/a',
          options: {},
          current: 5,
          total: 9,
          savedAt: 1,
        },
      ]),
    );
    const run = setUp(['/in/big.mbox'], 'eml', (host) => host.handle('pst_resume_available', () => checkpoint));
    await waitFor(() => expect(run.host.callsOf('pst_resume_available')).toHaveLength(1));
    await act(async () => {});
    expect(screen.queryByTestId('resume-conversion')).toBeNull();
  });

  it('no Resume Conversion without a kept run, even when the engine has a checkpoint of the file', async () => {
    const run = setUp(['/in/1.mbox'], 'eml', (host) => host.handle('pst_resume_available', () => '/cp/1'));
    await act(async () => {});
    expect(screen.queryByTestId('resume-conversion')).toBeNull();
    expect(run.host.callsOf('pst_resume_available')).toHaveLength(0);
  });

  it('a cancel says what each file came to and where; the late count of the engine replaces the guess; resume goes on with the rest', async () => {
    const run = setUp(['/in/1.mbox', '/in/2.mbox', '/in/3.mbox'], 'eml', (host) =>
      host.handle('pst_resume_available', (args) => (args.pstFilePath === '/in/2.mbox' ? '/cp/2' : null)),
    );
    start();
    act(() => run.host.emit('convert-started', { conversionId: 'c1', filePath: '/in/1.mbox', checkpointPath: '/cp/1' }));
    await run.answer({ Success: true, TotalConverted: 4 });
    act(() => run.host.emit('convert-started', { conversionId: 'c2', filePath: '/in/2.mbox', checkpointPath: '/cp/2' }));
    act(() => run.host.emit('convert-progress', { conversionId: 'c2', current: 1534, total: 5000 }));
    fireEvent.click(screen.getByTestId('cancel-run'));
    const rows = () => screen.getAllByTestId('stopped-row').map((r) => r.textContent);
    expect(await screen.findByTestId('conversion-error')).toHaveTextContent('Conversion cancelled by user');
    expect(rows()).toEqual(['1.mbox: 4', '2.mbox: stopped at 1534 of 5000', '3.mbox: not started']);
    await act(async () => run.pending.shift()!.resolve({ Success: false, PartialSuccess: true, TotalConverted: 1530, TotalItems: 5000 }));
    expect(rows()[1]).toBe('2.mbox: stopped; 1530 of 5000 items written');
    // the finished file left nothing to resume; the stopped one and the one never reached go on
    expect(await screen.findByTestId('resume-conversion-what')).toHaveTextContent(
      'Resume EML export of 2.mbox to /home/me/out at 1534 of 5000, then 1 more file',
    );
    expect(screen.getAllByTestId('resume-conversion')).toHaveLength(1);
    fireEvent.click(screen.getByTestId('resume-conversion'));
    await run.answer({ Success: true, TotalConverted: 5000 });
    await run.answer({ Success: true, TotalConverted: 7 });
    expect(
      run.host
        .callsOf('pst_convert')
        .slice(2)
        .map((c) => [c.pstFilePath, (c.options as { resume: boolean }).resume]),
    ).toEqual([
      ['/in/2.mbox', true],
      ['/in/3.mbox', true],
    ]);
    expect((await screen.findAllByTestId('result-row')).map((r) => r.textContent)).toEqual(['2.mbox5000', '3.mbox7']);
  });

  it('a file that fails keeps only itself to resume, while the run goes on with the next', async () => {
    const run = setUp(['/in/1.mbox', '/in/2.mbox']);
    start();
    act(() => run.host.emit('convert-started', { conversionId: 'c1', filePath: '/in/1.mbox', checkpointPath: '/cp/1' }));
    await run.answer({ Error: 'disk full' });
    act(() => run.host.emit('convert-started', { conversionId: 'c2', filePath: '/in/2.mbox', checkpointPath: '/cp/2' }));
    await run.answer({ Success: true });
    await screen.findAllByTestId('result-row');
    const kept = JSON.parse(window.localStorage.getItem('stoppedConversions')!);
    expect(kept.map((r: { checkpointPath: string; files: { path: string }[] }) => [r.checkpointPath, r.files.map((f) => f.path)])).toEqual([
      ['/cp/1', ['/in/1.mbox']],
    ]);
  });

  it('Browse sets the output folder from the folder picker', async () => {
    const run = setUp(['/in/1.mbox']);
    run.host.nextPick = '/home/me/elsewhere';
    fireEvent.click(screen.getByTestId('browse'));
    await waitFor(() => expect(screen.getByTestId('output-path')).toHaveValue('/home/me/elsewhere'));
    expect(run.host.callsOf('plugin:dialog|open')[0]).toMatchObject({ directory: true, multiple: false });
  });
});
