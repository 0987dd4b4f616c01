// The browser-only offline support against the real service: the cache worker
// answers a failed navigation with the offline page, and a new deployment
// (another etag for /app/) makes an open page clear its caches and reload once.
import { cpSync, existsSync, mkdtempSync, appendFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { origins, serviceBinary, startBrowserRig, webDir, webUrl as web, type BrowserRig } from './harness';

const webHost = new URL(origins.webOrigin).host;

describe.skipIf(!existsSync(serviceBinary()))('offline support in Chromium', () => {
  let deployed: string;
  let rig: BrowserRig;

  beforeAll(async () => {
    // a deployment of our own, so the test can change it
    deployed = mkdtempSync(join(tmpdir(), 'ostrel-e2e-deployed-'));
    cpSync(webDir(), deployed, { recursive: true });
    rig = await startBrowserRig(deployed);
  });

  afterAll(async () => {
    await rig?.close();
    if (deployed) rmSync(deployed, { recursive: true, force: true });
  });

  it('shows the offline page for a navigation without network, and "Повторить" loads the page again', async () => {
    const page = await rig.newPage();
    try {
      await page.goto(web('/login/'));
      await page.waitForFunction(() => navigator.serviceWorker?.controller != null, undefined, { timeout: 30000 });

      rig.proxy.setDown(webHost, true);
      await page.goto(web('/register/')).catch(() => undefined);
      await page.getByRole('heading', { name: 'Связь прервана' }).waitFor();
      expect(await page.title()).toBe('Ostrel offline');
      await page.getByText('OFFLINE', { exact: true }).waitFor();

      rig.proxy.setDown(webHost, false);
      await page.getByRole('button', { name: 'Повторить' }).click();
      await page.getByRole('heading', { name: 'Создайте свой маршрут' }).waitFor();
    } finally {
      rig.proxy.setDown(webHost, false);
      await page.context().close();
    }
  });

  it('reloads once, with the interface caches cleared, when /app/ changes its etag', async () => {
    const page = await rig.newPage();
    try {
      await page.goto(web('/login/'));
      await page.waitForFunction(() => localStorage.getItem('ostrel-build-marker') !== null, undefined, { timeout: 30000 });
      const before = await page.evaluate(() => localStorage.getItem('ostrel-build-marker'));
      await page.evaluate(async () => {
        (window as unknown as { notReloaded: boolean }).notReloaded = true;
        await caches.open('ostrel-stale-test');
      });

      appendFileSync(join(deployed, 'app/index.html'), '\n<!-- next build -->\n');
      const reloaded = page.waitForEvent('load', { timeout: 30000 });
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await reloaded;

      expect(await page.evaluate(() => (window as unknown as { notReloaded?: boolean }).notReloaded)).toBeUndefined();
      const after = await page.evaluate(() => localStorage.getItem('ostrel-build-marker'));
      expect(after).not.toBe(before);
      expect(await page.evaluate(async () => (await caches.keys()).includes('ostrel-stale-test'))).toBe(false);
    } finally {
      await page.context().close();
    }
  });
});
