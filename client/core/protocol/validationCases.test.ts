import { describe, expect, it } from 'vitest';
import type * as z from 'zod/mini';
import cases from '../../../protocol/validation-cases.json';
import * as protocol from './index';
import * as requests from './requests';
import { FIXED_MESSAGES } from './messages';

type Case =
  | { name: string; input: unknown; ok: true; output: unknown }
  | { name: string; input: unknown; ok: false; fixedMessages: string[]; fields: string[] };

const table = cases as Record<string, Case[]>;
const rules = { ...protocol, ...requests } as unknown as Record<string, z.ZodMiniType | undefined>;
const fixed = new Set<string>(FIXED_MESSAGES);

/** The top-level fields named by the failures; "" for a failure of the whole value. */
function failedFields(issues: z.core.$ZodIssue[]): string[] {
  const fields = new Set<string>();
  for (const issue of issues) {
    if (issue.code === 'unrecognized_keys') issue.keys.forEach((key) => fields.add(key));
    else fields.add(issue.path.length ? String(issue.path[0]) : '');
  }
  return [...fields].sort();
}

describe.each(Object.entries(table))('%s', (ruleName, ruleCases) => {
  const rule = rules[ruleName];

  it.each(ruleCases.map((c) => [c.name, c] as const))('%s', (_name, testCase) => {
    expect(rule, `no rule named ${ruleName}`).toBeDefined();
    const result = rule!.safeParse(testCase.input);
    if (testCase.ok) {
      expect(result.error?.issues).toBeUndefined();
      expect(result.data).toStrictEqual(testCase.output);
      return;
    }
    expect(result.success).toBe(false);
    const issues = result.error!.issues;
    expect(failedFields(issues)).toEqual([...new Set(testCase.fields)].sort());
    const fixedSeen = [...new Set(issues.map((i) => i.message).filter((m) => fixed.has(m)))].sort();
    expect(fixedSeen).toEqual([...testCase.fixedMessages].sort());
    for (const issue of issues) expect(issue.message).not.toBe('');
  });
});

describe('the case table', () => {
  it('covers every request, query and gateway rule', () => {
    const ruleNames = Object.keys(requests).filter((name) => name.endsWith('Schema'));
    expect(ruleNames.length).toBeGreaterThan(25);
    for (const name of ruleNames) expect(Object.keys(table), name).toContain(name);
  });

  it('names only the fixed messages', () => {
    for (const list of Object.values(table)) {
      for (const c of list) if (!c.ok) for (const message of c.fixedMessages) expect(fixed).toContain(message);
    }
  });
});
