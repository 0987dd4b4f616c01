// axe-core over the voice screens in Chromium: the room screen (empty stage
// and a watched stream), the docks, the occupant lines and the preview.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { repoRoot } from '../browser/harness';
import { launchChromium } from '../media/harness';
import { bundleWithStyles } from './bundle';

let browser: Browser;
let bundle: { script: string; styles: string };
const axeSource = readFileSync(join(repoRoot, 'node_modules/axe-core/axe.min.js'), 'utf8');

interface Violation {
  id: string;
  impact: string | null;
  nodes: Array<{ target: string[] }>;
}

beforeAll(async () => {
  bundle = await bundleWithStyles('e2e/voice/widgetsEntry.tsx', 'OstrelVoiceScreens');
  browser = await launchChromium();
}, 120_000);

afterAll(async () => {
  await browser?.close();
});

async function drawn(watching: boolean): Promise<Page> {
  const page = await browser.newPage();
  page.on('pageerror', (error) => console.log(`page error: ${error.message}`));
  await page.setContent('<!doctype html><html lang="ru"><head><title>Голосовая линия</title></head><body></body></html>');
  await page.addStyleTag({ content: bundle.styles });
  await page.addScriptTag({ content: bundle.script });
  await page.addScriptTag({ content: axeSource });
  await page.evaluate((watch) => (window as any).OstrelVoiceScreens.draw(watch), watching);
  // Drawn once the room shows its tiles and the microphone failure notice.
  await page.locator('.vc-tile').first().waitFor();
  await page.locator('.vc-notice').waitFor();
  return page;
}

describe('voice screens accessibility', () => {
  it.each([
    ['an empty stage', false],
    ['a watched stream', true],
  ])('no serious or critical violation with %s', async (_case, watching) => {
    const page = await drawn(watching);
    const violations: Violation[] = await page.evaluate(async () => (await (window as any).axe.run(document)).violations);
    const grave = violations
      .filter((violation) => violation.impact === 'serious' || violation.impact === 'critical')
      .map((violation) => `${violation.id}: ${violation.nodes.map((node) => node.target.join(' ')).join(', ')}`);
    expect(grave).toEqual([]);
    await page.close();
  });
});
