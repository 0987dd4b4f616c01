// axe-core in a page of the interface: the serious and critical violations of
// the whole document or of one part of it.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';

const source = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

export interface Violation {
  id: string;
  impact: string;
  nodes: string[];
}

/** Runs axe (evaluated through the debugging protocol, so the page's policy does not stop it). */
export async function seriousViolations(page: Page, selector?: string): Promise<Violation[]> {
  await page.evaluate(source);
  return page.evaluate(async (include) => {
    const axe = (window as unknown as { axe: { run(context: unknown, options: unknown): Promise<any> } }).axe;
    // The name-and-visible-text rule is experimental in axe, so it is named to run.
    const result = await axe.run(include ? { include: [include] } : document, {
      resultTypes: ['violations'],
      rules: { 'label-content-name-mismatch': { enabled: true } },
    });
    return (result.violations as any[])
      .filter((violation) => violation.impact === 'serious' || violation.impact === 'critical')
      .map((violation) => ({
        id: violation.id as string,
        impact: violation.impact as string,
        nodes: (violation.nodes as any[]).map((node) => `${node.html} ${node.failureSummary ?? ''}`),
      }));
  }, selector);
}
