// A stand-in for the host behind the same bridge interface, for page tests.
// It checks every call against the host's argument table, rejects the way
// the host does, and keeps a record of calls. Window, folder and secure-store
// commands have working defaults; engine commands answer only what a test
// tells them to.
import { checkArgs, commandRules } from './commandArgs';
import type { EventHandler, HostInternals, InvokeArgs, UnlistenFn } from './core';

export type CommandHandler = (args: InvokeArgs) => unknown;

export interface RecordedCall {
  cmd: string;
  args: InvokeArgs;
}

export class MockHost implements HostInternals {
  readonly calls: RecordedCall[] = [];
  readonly secureStore = new Map<string, string>();
  readonly folders = new Set<string>();
  /** Files `plugin:fs|stat` knows, by path. */
  readonly files = new Map<string, { size: number; mtime?: number | null }>();
  /** What the next `plugin:dialog|open` answers: null is a cancelled picker. */
  nextPick: string | string[] | null = null;
  maximized = false;
  label = 'main';
  private readonly handlers = new Map<string, CommandHandler>();
  private readonly listeners = new Map<string, Set<EventHandler>>();

  constructor() {
    this.installDefaults();
  }

  /** Answers `cmd` with what `fn` returns (a thrown value or rejected promise rejects the call). */
  handle(cmd: string, fn: CommandHandler): this {
    this.handlers.set(cmd, fn);
    return this;
  }

  /** Makes `cmd` reject with the given host error text. */
  fail(cmd: string, text: string): this {
    return this.handle(cmd, () => Promise.reject(text));
  }

  /** Removes a command, so that calling it is refused as unknown. */
  remove(cmd: string): this {
    this.handlers.delete(cmd);
    return this;
  }

  invoke(cmd: string, args: InvokeArgs = {}): Promise<unknown> {
    // The real bridge sends JSON; a round trip drops undefined members.
    const sent = JSON.parse(JSON.stringify(args ?? {})) as InvokeArgs;
    this.calls.push({ cmd, args: sent });
    const handler = this.handlers.get(cmd);
    if (!handler) {
      return Promise.reject(cmd.startsWith('plugin:') ? `Command ${cmd} not allowed by ACL` : `Command ${cmd} not found`);
    }
    const rules = commandRules(cmd);
    if (rules) {
      const problem = checkArgs(cmd, sent, rules);
      if (problem) return Promise.reject(problem);
    }
    try {
      return Promise.resolve(handler(sent)).then((value) => (value === undefined ? null : value));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  listen(event: string, handler: EventHandler): Promise<UnlistenFn> {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    // each subscription is its own entry, even for the same function
    const entry: EventHandler = (e) => handler(e);
    set.add(entry);
    return Promise.resolve(() => {
      set?.delete(entry);
    });
  }

  /** Sends an event to every listener of it, as the host does. */
  emit(event: string, payload: unknown = {}): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) {
      handler({ event, payload: JSON.parse(JSON.stringify(payload ?? null)) });
    }
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  callsOf(cmd: string): InvokeArgs[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  private installDefaults(): void {
    const ok = () => null;
    for (const cmd of ['minimize', 'close', 'start_dragging', 'set_size', 'set_min_size', 'set_resizable', 'center']) {
      this.handle(`plugin:window|${cmd}`, ok);
    }
    this.handle('plugin:window|maximize', () => {
      this.maximized = true;
      return null;
    });
    this.handle('plugin:window|unmaximize', () => {
      this.maximized = false;
      return null;
    });
    this.handle('plugin:window|internal_toggle_maximize', () => {
      this.maximized = !this.maximized;
      return null;
    });
    this.handle('plugin:window|is_maximized', () => this.maximized);
    this.handle('plugin:path|resolve_directory', (a) => {
      const home = '/home/user';
      const dirs: Record<string, string> = {
        Desktop: `${home}/Desktop`,
        Document: `${home}/Documents`,
        Download: `${home}/Downloads`,
        Home: home,
      };
      const dir = dirs[a.directory as string];
      return dir ?? Promise.reject(`unknown directory ${String(a.directory)}`);
    });
    this.handle('plugin:fs|exists', (a) => this.folders.has(a.path as string));
    this.handle('plugin:fs|mkdir', (a) => {
      this.folders.add(a.path as string);
      return null;
    });
    this.handle('plugin:fs|stat', (a) => {
      const path = a.path as string;
      const file = this.files.get(path);
      if (file) return { size: file.size, isFile: true, isDirectory: false, mtime: file.mtime ?? null };
      if (this.folders.has(path)) return { size: 0, isFile: false, isDirectory: true, mtime: null };
      return Promise.reject(`failed to stat ${path}`);
    });
    this.handle('plugin:dialog|open', () => {
      const pick = this.nextPick;
      this.nextPick = null;
      return pick;
    });
    this.handle('open_url', ok);
    this.handle('cancel_close_app', ok);
    // the real command never answers: the process ends
    this.handle('confirm_close_app', () => new Promise(() => {}));
    // as the host answers with no providers.json: nothing is configured
    this.handle('get_provider_settings', () => ({
      gmail: { clientId: '', clientSecret: '', configured: false },
      office365: { clientId: '', clientSecret: '', configured: false },
      imapHosts: {},
    }));
    this.handle('secure_store_get', (a) => this.secureStore.get(a.key as string) ?? null);
    this.handle('secure_store_set', (a) => {
      this.secureStore.set(a.key as string, a.value as string);
      return null;
    });
    this.handle('secure_store_delete', (a) => {
      this.secureStore.delete(a.key as string);
      return null;
    });
  }
}

/** Puts a fresh mock host behind the page's bridge and returns it. */
export function installMockHost(): MockHost {
  const host = new MockHost();
  window.__TESSALINE_INTERNALS__ = host;
  return host;
}
