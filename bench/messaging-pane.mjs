// Chat pane figures in Chromium, with the service answered inside the page so
// only the interface's own cost is measured:
//  - switching between two channels of 50 messages (10 with pictures): time to
//    the rendered timeline and to settled pictures, p50/p95 over 50 switches
//    (target p95 <= 100 ms for the rendered timeline);
//  - 2,000 live messages at 20 per second into the open pane: long frames, the
//    page's element count (bounded by the timeline window) and heap growth.
// Usage: node bench/messaging-pane.mjs [--live-count N]
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_FLAGS, png, repoRoot, serveDirectory } from './lib.mjs';

const liveArg = process.argv.indexOf('--live-count');
const LIVE_COUNT = liveArg > 0 ? Number(process.argv[liveArg + 1]) : 2000;
const SWITCHES = 50;
const PICTURE_DELAY_MS = 15;

const out = mkdtempSync(join(tmpdir(), 'ostrel-bench-pane-'));
const built = spawnSync('npx', ['vite', 'build', '--config', 'bench/messaging-pane/vite.config.ts', '--outDir', out, '--logLevel', 'warn'], {
  cwd: repoRoot,
  stdio: 'inherit',
});
if (built.status !== 0) throw new Error('building the benchmark page failed');

// a gradient, so the page decodes real image data
const picture = png(320, 200, (x, y) => [(x * 4) & 255, (y * 4) & 255, 160]);
const site = await serveDirectory(out, (path, res) => {
  if (!path.startsWith('/pics/')) return false;
  setTimeout(() => res.writeHead(200, { 'content-type': 'image/png', 'cache-control': 'no-store' }).end(picture), PICTURE_DELAY_MS);
  return true;
});
const origin = site.origin;

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const ms = (value) => `${value.toFixed(1)} ms`;

const browser = await chromium.launch({
  executablePath: process.env.OSTREL_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--headless', ...CHROMIUM_FLAGS, '--enable-precise-memory-info'],
});
let failed = false;
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const cdp = await page.context().newCDPSession(page);
  await page.goto(`${origin}/`);
  await page.waitForSelector('.ostrel-message');

  const switches = await page.evaluate(async (count) => {
    const channels = ['40000000-0000-4000-8000-00000000000a', '40000000-0000-4000-8000-00000000000b'];
    const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
    const timelineShown = (title) =>
      new Promise((done) => {
        const check = () => {
          const log = document.querySelector('[role="log"]');
          if (
            log?.getAttribute('aria-label')?.endsWith(title) &&
            log.querySelectorAll('.ostrel-message').length === 50 &&
            !log.querySelector('.ostrel-timeline-placeholder')
          ) {
            observer.disconnect();
            done();
          }
        };
        const observer = new MutationObserver(check);
        observer.observe(document.body, { subtree: true, childList: true, attributes: true });
        check();
      });
    const picturesSettled = () =>
      new Promise((done) => {
        const check = () => {
          const loading = document.querySelectorAll('.ostrel-attachment-loading').length;
          const images = [...document.querySelectorAll('.ostrel-picture img')];
          if (loading === 0 && images.length === 10 && images.every((img) => img.complete)) done();
          else requestAnimationFrame(check);
        };
        check();
      });
    const rendered = [];
    const settled = [];
    for (let i = 0; i < count + 2; i += 1) {
      const id = channels[i % 2];
      const start = performance.now();
      window.bench.open(id);
      await timelineShown(`канал-${id.slice(-1)}`);
      await frame();
      const shown = performance.now() - start;
      await picturesSettled();
      const done = performance.now() - start;
      // the first two openings fill the caches; they are not switches
      if (i >= 2) {
        rendered.push(shown);
        settled.push(done);
      }
      await new Promise((resolve) => setTimeout(resolve, 30));
    }
    return { rendered, settled };
  }, SWITCHES);

  const p95 = percentile(switches.rendered, 95);
  console.log(`channel switch, 50 messages with 10 pictures, ${SWITCHES} switches`);
  console.log(`  rendered timeline   p50 ${ms(percentile(switches.rendered, 50))}  p95 ${ms(p95)}  (target p95 <= 100 ms)`);
  console.log(`  pictures settled    p50 ${ms(percentile(switches.settled, 50))}  p95 ${ms(percentile(switches.settled, 95))}`);
  if (p95 > 100) failed = true;

  await cdp.send('HeapProfiler.collectGarbage');
  const heapBefore = (await cdp.send('Runtime.getHeapUsage')).usedSize;
  const live = await page.evaluate(async (total) => {
    const channel = '40000000-0000-4000-8000-00000000000a';
    window.bench.open(channel);
    await new Promise((done) => setTimeout(done, 500));
    const elements = () => document.getElementsByTagName('*').length;
    const samples = [];
    const frames = [];
    let last = performance.now();
    let running = true;
    const tick = (now) => {
      frames.push(now - last);
      last = now;
      if (running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    await new Promise((done) => {
      let sent = 0;
      const timer = setInterval(() => {
        window.bench.deliverLive(channel);
        sent += 1;
        if (sent % 250 === 0) samples.push({ sent, elements: elements(), messages: document.querySelectorAll('.ostrel-message').length });
        if (sent >= total) {
          clearInterval(timer);
          done();
        }
      }, 50);
    });
    await new Promise((done) => setTimeout(done, 1500));
    running = false;
    const log = document.querySelector('[role="log"]');
    const pinned = log.scrollHeight - log.scrollTop - log.clientHeight < 80;
    return { samples, frames, pinned };
  }, LIVE_COUNT);
  await cdp.send('HeapProfiler.collectGarbage');
  const heapAfter = (await cdp.send('Runtime.getHeapUsage')).usedSize;

  const long = live.frames.filter((delta) => delta > 34).length;
  const dropped = live.frames.reduce((sum, delta) => sum + Math.max(0, Math.round(delta / 16.7) - 1), 0);
  const load = (await import('node:os')).loadavg()[0];
  console.log(`live messages, ${LIVE_COUNT} at 20/s into the open pane (machine load average ${load.toFixed(1)})`);
  console.log(`  frames ${live.frames.length}, long (>34 ms) ${long}, estimated dropped ${dropped}, worst ${ms(Math.max(...live.frames))}`);
  for (const sample of live.samples) {
    console.log(`  after ${String(sample.sent).padStart(4)} messages: ${sample.messages} in the timeline, ${sample.elements} elements in the page`);
  }
  console.log(`  still pinned to the newest message: ${live.pinned ? 'yes' : 'no'}`);
  console.log(`  JS heap after GC: ${(heapBefore / 1048576).toFixed(1)} MiB -> ${(heapAfter / 1048576).toFixed(1)} MiB (growth ${((heapAfter - heapBefore) / 1048576).toFixed(1)} MiB)`);
  const lastSample = live.samples.at(-1);
  if (lastSample && lastSample.messages > 400) failed = true;
} finally {
  await browser.close();
  await site.close();
  rmSync(out, { recursive: true, force: true });
}
if (failed) process.exitCode = 1;
