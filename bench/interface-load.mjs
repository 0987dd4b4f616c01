// Prints the gzipped JavaScript that the pages /login/ and /app/ load in
// Chromium (every script response of the page load, compressed with gzip -9).
// Targets: /login/ <= 150 KiB, /app/ <= 300 KiB.
import { gzipSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import { builtInterface, CHROMIUM_FLAGS, serveDirectory } from './lib.mjs';

const TARGETS = { '/login/': 150, '/app/': 300 };

const root = builtInterface();
const site = await serveDirectory(root);
const browser = await chromium.launch({
  executablePath: process.env.OSTREL_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--headless', ...CHROMIUM_FLAGS],
});
let failed = false;
try {
  for (const [path, target] of Object.entries(TARGETS)) {
    const page = await browser.newPage();
    const scripts = new Map();
    page.on('response', async (response) => {
      if (response.request().resourceType() !== 'script' || !response.ok()) return;
      try {
        scripts.set(response.url(), await response.body());
      } catch {
        // a body that was dropped by a navigation
      }
    });
    // The workspace keeps trying to reach the service (absent here), so the
    // network never goes idle: wait for the load, then for late chunks.
    await page.goto(site.origin + path, { waitUntil: 'load' });
    await page.waitForTimeout(2000);
    let raw = 0;
    let gzipped = 0;
    for (const body of scripts.values()) {
      raw += body.length;
      gzipped += gzipSync(body, { level: 9 }).length;
    }
    const kib = gzipped / 1024;
    const verdict = kib <= target ? 'ok' : 'OVER';
    if (kib > target) failed = true;
    console.log(
      `${path.padEnd(8)} scripts ${String(scripts.size).padStart(2)}  raw ${(raw / 1024).toFixed(1)} KiB  gzip ${kib.toFixed(1)} KiB  (target <= ${target} KiB: ${verdict})`,
    );
    await page.close();
  }
} finally {
  await browser.close();
  await site.close();
}
process.exitCode = failed ? 1 : 0;
