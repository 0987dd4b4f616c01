// Prints, side by side for the desktop host and for Debian's Chromium
// showing the same sign-in page: the time from process start to the page's
// first script (window.__ostrelFirstScript, wall-clock ms, minus the spawn
// time) and the summed PSS of the process and its children once the page
// has loaded; medians of OSTREL_BENCH_RUNS (5) runs on one private X
// display. Also prints the size of the host executable and of its packed
// file table. Prints only; asserts nothing.
import { existsSync, readFileSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { builtInterface, chromiumStarter, hostBin, hostStarter, median, serveDirectory, sleep, startDisplay, treePssKb, withStartedBrowser } from './lib.mjs';

const RUNS = Number(process.env.OSTREL_BENCH_RUNS ?? 5);

/** One start: spawn, wait for the sign-in page, read its first-script time and the memory. */
const measure = (start) =>
  withStartedBrowser(
    start,
    async ({ browser, child, spawnedAt }) => {
      const page = browser.contexts()[0].pages().find((p) => p.url().includes('/login/'));
      await page.waitForFunction(() => document.readyState === 'complete' && window.__ostrelFirstScript);
      const firstScript = (await page.evaluate(() => window.__ostrelFirstScript)) - spawnedAt;
      await sleep(1000); // let the page settle before reading the memory
      return { firstScript, pss: treePssKb([child.pid]).kb / 1024 };
    },
    (url) => url.includes('/login/'),
  );

const web = builtInterface();
if (!existsSync(hostBin)) throw new Error(`no host executable at ${hostBin}`);
const screen = await startDisplay();
const site = await serveDirectory(web);

const startHost = hostStarter(screen);
const startChromium = chromiumStarter(screen, [`--app=${site.origin}/login/index.html`]);

const results = { host: [], chromium: [] };
try {
  for (let run = 0; run < RUNS; run++) {
    results.host.push(await measure(startHost));
    results.chromium.push(await measure(startChromium));
  }
} finally {
  await site.close();
  screen.stop();
}

const row = (label, pick, unit) => {
  const host = median(results.host.map(pick));
  const other = median(results.chromium.map(pick));
  console.log(`${label.padEnd(30)} ${host.toFixed(0).padStart(8)} ${unit}   ${other.toFixed(0).padStart(8)} ${unit}`);
};
const stats = join(dirname(hostBin), 'ostrel_web_table.cpp.json');
const packed = existsSync(stats) ? JSON.parse(readFileSync(stats, 'utf8')) : undefined;

console.log(`host-start: median of ${RUNS} runs            ostrel host      chromium --app`);
row('start -> first script', (r) => r.firstScript, 'ms ');
row('PSS after load (all processes)', (r) => r.pss, 'MiB');
console.log(`host executable                ${(statSync(hostBin).size / 1048576).toFixed(1)} MiB (${statSync(hostBin).size} bytes)`);
if (packed) {
  console.log(
    `packed file table              ${(packed.packedBytes / 1024).toFixed(1)} KiB brotli of ${(packed.rawBytes / 1024).toFixed(1)} KiB, ${packed.files} files`,
  );
}
