// Prints the time from process start to an interactive sign-in form, in the
// desktop host and, side by side, the same page in Debian's Chromium, both on
// one private X display, Chromium in app mode (`--app=`) on the same page.
// Targets for the host: median <= 700 ms and <= 0.5x Chromium's median.
//
// The sign-in screen sets the performance mark "ostrel:login-ready" when it is
// on screen and usable; its absolute time (timeOrigin + startTime) minus the
// moment the process was spawned is the figure. Runs: OSTREL_BENCH_RUNS (5).
import { existsSync } from 'node:fs';
import { loadavg } from 'node:os';
import { builtInterface, chromiumStarter, hostBin, hostStarter, median, serveDirectory, sleep, startDisplay, waitFor, withStartedBrowser } from './lib.mjs';

const RUNS = Number(process.env.OSTREL_BENCH_RUNS ?? 5);

/** One start with a fresh profile: spawn -> "ostrel:login-ready". */
const measure = (start) =>
  withStartedBrowser(start, async ({ browser, spawnedAt }) => {
    const page = await waitFor('the page', () => browser.contexts()[0]?.pages()[0]);
    const readyAt = await waitFor('the sign-in form', async () => {
      // An evaluation may hang or fail while the first document is replaced.
      const probe = page
        .evaluate(() => {
          const mark = performance.getEntriesByName('ostrel:login-ready')[0];
          return mark ? performance.timeOrigin + mark.startTime : null;
        })
        .catch(() => null);
      const value = await Promise.race([probe, sleep(250).then(() => null)]);
      return value ?? undefined;
    });
    return readyAt - spawnedAt;
  });

if (!existsSync(hostBin)) {
  console.error(`no host executable at ${hostBin}`);
  process.exit(1);
}

const screen = await startDisplay();
const site = await serveDirectory(builtInterface());
const figures = { host: [], chromium: [] };
try {
  for (let run = 0; run < RUNS; run += 1) {
    figures.host.push(await measure(hostStarter(screen)));
    figures.chromium.push(await measure(chromiumStarter(screen, [`--app=${site.origin}/login/`])));
  }
} finally {
  await site.close();
  screen.stop();
}

const show = (values) => values.map((value) => Math.round(value)).join(', ');
console.log(`process start -> interactive sign-in form, ${RUNS} runs, fresh profile each (ms)`);
console.log(`load average ${loadavg().map((value) => value.toFixed(1)).join(' ')} on this machine (figures are only comparable when it is quiet)`);
const host = median(figures.host);
const chromium = median(figures.chromium);
const met = (ok) => (ok ? 'met' : 'NOT met');
console.log(`desktop host     median ${Math.round(host)}  runs [${show(figures.host)}]  (target <= 700: ${met(host <= 700)})`);
console.log(`Debian chromium  median ${Math.round(chromium)}  runs [${show(figures.chromium)}]`);
console.log(`host / chromium  ${(host / chromium).toFixed(2)}  (target <= 0.5: ${met(host / chromium <= 0.5)})`);
