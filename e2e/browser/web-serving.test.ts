// The built interface as the service's web listener serves it, in Debian's
// Chromium: the page policy arrives as a header, every script of the pages
// runs under it without a single violation, and it still blocks what it must.
import { existsSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { serviceBinary, startBrowserRig, webUrl as web, type BrowserRig } from './harness';

let rig: BrowserRig;

interface Violation {
  directive: string;
  blocked: string;
  sample: string;
}

/** Records every policy violation of the page from before its first script. */
async function watchViolations(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const seen: Violation[] = [];
    (window as unknown as { __violations: Violation[] }).__violations = seen;
    document.addEventListener('securitypolicyviolation', (event) => {
      seen.push({ directive: event.violatedDirective, blocked: event.blockedURI, sample: event.sample });
    });
  });
}

const violations = (page: Page) => page.evaluate(() => (window as unknown as { __violations: Violation[] }).__violations);

describe.skipIf(!existsSync(serviceBinary()))('the interface served by the service in Chromium', () => {
  beforeAll(async () => {
    rig = await startBrowserRig();
  });

  afterAll(() => rig?.close());

  it('loads the sign-in page with its inline script run and no policy violation', async () => {
    const page = await rig.newPage();
    try {
      await watchViolations(page);
      const response = await page.goto(web('/login/'));
      expect(response?.status()).toBe(200);
      expect(response?.headers()['content-security-policy']).toMatch(/^default-src 'self'; /);
      // the inline first-script mark and the bundle (the form renders) both ran
      expect(await page.evaluate(() => typeof (window as unknown as { __ostrelFirstScript?: unknown }).__ostrelFirstScript)).toBe('number');
      await page.waitForFunction(() => performance.getEntriesByName('ostrel:login-ready').length > 0, undefined, { timeout: 30000 });
      // the build check and the cache worker have had their go as well
      await page.waitForFunction(() => localStorage.getItem('ostrel-build-marker') !== null, undefined, { timeout: 30000 });
      expect(await violations(page)).toEqual([]);

      // The policy is in force: a script the build does not list is refused.
      const ran = await page.evaluate(() => {
        const script = document.createElement('script');
        script.textContent = 'window.__injected = true';
        document.head.append(script);
        return (window as unknown as { __injected?: boolean }).__injected === true;
      });
      expect(ran).toBe(false);
      await expect.poll(async () => (await violations(page)).map((v) => v.directive), { timeout: 20000 }).toContain('script-src-elem');
    } finally {
      await page.context().close();
    }
  });

  it('shows the not-found page with status 404 and the offline page, both without violations', async () => {
    const page = await rig.newPage();
    try {
      await watchViolations(page);
      const missing = await page.goto(web('/no-such-page/'));
      expect(missing?.status()).toBe(404);
      await page.waitForLoadState('load');
      expect(await violations(page)).toEqual([]);

      const offline = await page.goto(web('/offline.html'));
      expect(offline?.status()).toBe(200);
      await page.getByRole('button', { name: 'Повторить' }).waitFor();
      expect(await violations(page)).toEqual([]);
    } finally {
      await page.context().close();
    }
  });
});
