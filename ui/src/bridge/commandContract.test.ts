// The page's argument table against the host's own command table, as the host
// prints it (tools/command_table_json): every command the page calls exists in
// the host with the same keys, in the same order, of the same kinds.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { describe, expect, test } from 'vitest';
import { COMMAND_ARGS, type ArgRule } from './commandArgs';

interface HostArg {
  key: string;
  type: string;
}
interface HostCommandRow {
  name: string;
  args: HostArg[];
}

// The host reader's kinds as the page's table writes them.
const AS_PAGE_RULE: Record<string, { type: ArgRule['type']; optional: boolean }> = {
  Text: { type: 'string', optional: false },
  OptText: { type: 'string', optional: true },
  Bool: { type: 'boolean', optional: false },
  OptBool: { type: 'boolean', optional: true },
  OptJson: { type: 'any', optional: true },
  TextList: { type: 'string[]', optional: false },
  I32: { type: 'i32', optional: false },
  Number: { type: 'number', optional: false },
};

// CTest names the tool; a plain `npm test` finds it in the default build.
const given = process.env.TESSALINE_COMMAND_TABLE;
const tool = given ?? '../build/bin/tools/command_table_json';
const runnable = given !== undefined || existsSync(tool);

const asRule = (arg: HostArg) => {
  const kind = AS_PAGE_RULE[arg.type];
  return kind ? { key: arg.key, ...kind } : { key: arg.key, type: `the host's ${arg.type}`, optional: false };
};
const pageRule = (rule: ArgRule) => ({ key: rule.key, type: rule.type, optional: rule.optional === true });

describe.skipIf(!runnable)("the host's command table", () => {
  const host = new Map<string, HostCommandRow>();
  if (runnable) {
    const printed = JSON.parse(execFileSync(tool, [], { encoding: 'utf8' })) as { commands: HostCommandRow[] };
    for (const row of printed.commands) host.set(row.name, row);
  }

  const pageCommands = Object.entries(COMMAND_ARGS as Record<string, readonly ArgRule[]>).filter(([name]) => !name.startsWith('plugin:'));

  test('has every command the page calls', () => {
    expect(host.size).toBeGreaterThan(0);
    expect(pageCommands.map(([name]) => name).filter((name) => !host.has(name))).toEqual([]);
  });

  test.each(pageCommands)('reads the arguments of %s as the page sends them', (name, rules) => {
    const row = host.get(name);
    expect(row, `the host has no command ${name}`).toBeDefined();
    expect(rules.map(pageRule)).toEqual(row!.args.map(asRule));
  });
});
