// The host's own commands, by name: the page calls them only through
// callHost, so a name or an argument that the host's table does not have is
// a type error here, and a contract test holds the table to the host's.
// (The framework's `plugin:` calls have their own modules beside this one.)
import { COMMAND_ARGS, type ArgType } from './commandArgs';
import { invoke } from './core';

type Table = typeof COMMAND_ARGS;

export type HostCommand = Exclude<keyof Table, `plugin:${string}`>;

type Value<T extends ArgType> = T extends 'string'
  ? string
  : T extends 'boolean'
    ? boolean
    : T extends 'i32' | 'number'
      ? number
      : T extends 'string[]'
        ? readonly string[]
        : T extends 'object'
          ? Record<string, unknown>
          : unknown;

type Row<C extends HostCommand> = Table[C][number];

/** The arguments of a command as its row says: required keys, then optional ones (which may be null). */
export type CommandArgs<C extends HostCommand> = {
  [R in Row<C> as R extends { optional: true } ? never : R['key']]: Value<R['type']>;
} & {
  [R in Row<C> as R extends { optional: true } ? R['key'] : never]?: Value<R['type']> | null;
};

type ArgsParam<C extends HostCommand> = Record<string, never> extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];

/**
 * Calls one of the host's commands. Resolves with its reply value (what the
 * caller makes of it is the caller's); rejects with the host's error text.
 */
export function callHost<C extends HostCommand>(name: C, ...args: ArgsParam<C>): Promise<unknown> {
  return invoke(name, (args[0] ?? {}) as Record<string, unknown>);
}
