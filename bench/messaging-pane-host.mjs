// Channel switching measured inside the desktop host itself, through its
// DevTools endpoint (enabled only here), against the real service: two
// community channels of 50 messages each, every fifth with a picture. Each
// switch is a click on the other channel in the channel tree; the figures are
// the time to the rendered timeline (all 50 messages, no placeholders, one
// frame later) and to settled pictures, p50/p95 over the switches; it also
// counts the switches whose first frame did not show the newest message whole.
// Target: p95 <= 50 ms for the rendered timeline. Prints only; asserts nothing.
// Usage: node bench/messaging-pane-host.mjs [--switches N] [--trace FILE]   (OSTREL_HOST_BIN, OSTREL_SERVICE_BIN as for the tests)
// With --trace, the engine's timeline of the switches is written to FILE (for
// the DevTools performance panel) and its main-thread costs are summed by kind.
// The page is driven with plain DOM calls: the engine's Chromium 102 lacks
// what playwright's visibility checks call.
import { writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { browserHarness, flows, desktopHarness, png } from './lib.mjs';

const TARGET_P95_MS = 50;
const switchesArg = process.argv.indexOf('--switches');
const SWITCHES = switchesArg > 0 ? Number(process.argv[switchesArg + 1]) : 50;
const traceArg = process.argv.indexOf('--trace');
const TRACE_FILE = traceArg > 0 ? process.argv[traceArg + 1] : undefined;
const MESSAGES = 50;
const PICTURE_EVERY = 5;
const CHANNELS = ['первый', 'второй'];

async function call(service, token, method, path, body) {
  const answer = await browserHarness.serviceCall(service, method, path, { token, body });
  if (answer.status >= 300) throw new Error(`${method} ${path}: ${answer.status} ${JSON.stringify(answer.body)}`);
  return answer.body;
}

/** Uploads a picture through the object store and waits for its scan; answers the asset id. */
async function uploadPicture(service, token, name, bytes) {
  const intent = await call(service, token, 'POST', '/v1/uploads', { fileName: name, mimeType: 'image/png', size: bytes.length });
  const form = new FormData();
  for (const [field, value] of Object.entries(intent.upload.fields)) form.append(field, value);
  form.append('file', new Blob([bytes], { type: 'image/png' }), name);
  // the policy names the configured store origin; the store listens on a free port here
  const target = new URL(intent.upload.url);
  const stored = await fetch(`http://127.0.0.1:${service.storePort}${target.pathname}${target.search}`, { method: 'POST', body: form });
  if (stored.status >= 300) throw new Error(`storing ${name}: ${stored.status}`);
  await call(service, token, 'POST', `/v1/uploads/${intent.assetId}/complete`);
  await desktopHarness.waitFor(`the scan of ${name}`, async () => {
    const status = (await call(service, token, 'GET', `/v1/uploads/${intent.assetId}`)).status;
    if (status === 'REJECTED') throw new Error(`${name} was rejected`);
    return status === 'READY' ? true : undefined;
  });
  return intent.assetId;
}

/** Ends the tracing started on `cdp` and answers its events. */
async function readTrace(cdp) {
  const complete = new Promise((done) => cdp.once('Tracing.tracingComplete', done));
  await cdp.send('Tracing.end');
  const { stream } = await complete;
  let text = '';
  for (;;) {
    const chunk = await cdp.send('IO.read', { handle: stream });
    text += chunk.base64Encoded ? Buffer.from(chunk.data, 'base64').toString('utf8') : chunk.data;
    if (chunk.eof) break;
  }
  await cdp.send('IO.close', { handle: stream });
  const parsed = JSON.parse(text);
  return Array.isArray(parsed) ? parsed : parsed.traceEvents;
}

/**
 * The renderer main thread's time by kind of work: each complete event's own
 * time (its length less that of the events nested in it), summed by name.
 */
function printMainThreadCosts(events) {
  const main = events.find((event) => event.name === 'thread_name' && event.args?.name === 'CrRendererMain');
  if (!main) return;
  const slices = events
    .filter((event) => event.pid === main.pid && event.tid === main.tid && event.ph === 'X' && event.dur > 0)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const own = new Map();
  const open = [];
  for (const slice of slices) {
    while (open.length > 0 && open.at(-1).ts + open.at(-1).dur <= slice.ts) open.pop();
    const parent = open.at(-1);
    if (parent) own.set(parent, (own.get(parent) ?? parent.dur) - slice.dur);
    own.set(slice, slice.dur);
    open.push(slice);
  }
  const byName = new Map();
  for (const [slice, time] of own) byName.set(slice.name, (byName.get(slice.name) ?? 0) + time);
  const rows = [...byName].sort((a, b) => b[1] - a[1]).slice(0, 15);
  console.log('renderer main thread, own time by kind over all switches:');
  for (const [name, time] of rows) console.log(`  ${(time / 1000).toFixed(0).padStart(7)} ms  ${name}`);
}

/** The script functions that took the most samples of a CPU profile, by their own time. */
function printScriptCosts(profile) {
  const interval = (profile.endTime - profile.startTime) / Math.max(1, profile.samples.length) / 1000;
  const counts = new Map();
  for (const id of profile.samples) counts.set(id, (counts.get(id) ?? 0) + 1);
  const byFunction = new Map();
  for (const node of profile.nodes) {
    const { functionName, url, lineNumber, columnNumber } = node.callFrame;
    const key = `${functionName || '(anonymous)'} ${url.split('/').at(-1)}:${lineNumber + 1}:${columnNumber + 1}`;
    byFunction.set(key, (byFunction.get(key) ?? 0) + (counts.get(node.id) ?? 0) * interval);
  }
  console.log('script, own time by function over all switches:');
  for (const [key, time] of [...byFunction].sort((a, b) => b[1] - a[1]).slice(0, 25)) {
    console.log(`  ${time.toFixed(0).padStart(7)} ms  ${key}`);
  }
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const ms = (value) => `${value.toFixed(1)} ms`;

// more engine flags to compare against the host's own, e.g. OSTREL_BENCH_ENGINE_FLAGS='--js-flags=--lite-mode'
const engineFlags = (process.env.OSTREL_BENCH_ENGINE_FLAGS ?? '').split(' ').filter(Boolean);
const rig = await desktopHarness.startDesktopRig({ engineFlags });
const service = rig.service;
try {
  const handle = `bench_${Date.now().toString(36)}`;
  const user = await flows.accountViaApi(service, { handle, email: `${handle}@example.com`, displayName: 'Замерщик' });
  const token = await flows.tokenViaApi(service, user);
  const community = await call(service, token, 'POST', '/v1/communities', { name: 'Замер переключения' });
  for (const name of CHANNELS) {
    await call(service, token, 'POST', `/v1/communities/${community.id}/channels`, { name, kind: 'TEXT', isPrivate: false });
  }
  const detail = await call(service, token, 'GET', `/v1/communities/${community.id}`);
  const channels = CHANNELS.map((name) => detail.channels.find((entry) => entry.name === name));
  // a gradient, so the engine decodes real image data
  const picture = png(320, 200, (x, y) => [(x * 4) & 255, (y * 4) & 255, 160]);
  for (const channel of channels) {
    for (let i = 1; i <= MESSAGES; i += 1) {
      const withPicture = i % PICTURE_EVERY === 0;
      const attachmentIds = withPicture ? [await uploadPicture(service, token, `снимок-${channel.name}-${i}.png`, picture)] : [];
      await call(service, token, 'POST', `/v1/channels/${channel.id}/messages`, {
        clientId: crypto.randomUUID(),
        content: `Сообщение ${i}: https://example.org/${i} немного текста, чтобы строка была похожа на настоящую.`,
        attachmentIds,
      });
    }
  }

  const page = await rig.connect();
  await page.waitForFunction(() => document.querySelector('#login') !== null, undefined, { timeout: 60000 });
  await flows.signIn(page, service, user, undefined, { oldEngine: true });
  await page.goto(`ostrel://app/app/?communityId=${community.id}&channelId=${channels[0].id}&mode=chat`);
  // the timeline shows and the channel tree lists both channels
  await page.waitForFunction(
    (names) =>
      document.querySelectorAll('.ostrel-message').length > 0 &&
      names.every((name) => [...document.querySelectorAll('.ws-tree .ws-channel-name')].some((label) => label.textContent === name)),
    CHANNELS,
    { timeout: 120000 },
  );

  const cdp = TRACE_FILE ? await page.context().newCDPSession(page) : undefined;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 250 });
    await cdp.send('Profiler.start');
    await cdp.send('Tracing.start', {
      transferMode: 'ReturnAsStream',
      traceConfig: { includedCategories: ['devtools.timeline', 'v8.execute', 'blink.user_timing'] },
    });
  }
  const switches = await page.evaluate(
    async ({ names, count, messages, pictures }) => {
      const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
      const channelButton = (name) =>
        [...document.querySelectorAll('.ws-tree .ws-channel')].find((button) => button.querySelector('.ws-channel-name')?.textContent === name);
      const timelineShown = (name) =>
        new Promise((done) => {
          const check = () => {
            const log = document.querySelector('[role="log"]');
            if (
              log?.getAttribute('aria-label')?.endsWith(name) &&
              log.querySelectorAll('.ostrel-message').length === messages &&
              !log.querySelector('.ostrel-timeline-placeholder')
            ) {
              observer.disconnect();
              done();
            }
          };
          const observer = new MutationObserver(check);
          observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
          check();
        });
      const picturesSettled = () =>
        new Promise((done) => {
          const check = () => {
            const images = [...document.querySelectorAll('[role="log"] .ostrel-picture img')];
            const loading = document.querySelectorAll('[role="log"] .ostrel-attachment-loading').length;
            if (loading === 0 && images.length === pictures && images.every((img) => img.complete)) done();
            else requestAnimationFrame(check);
          };
          check();
        });
      // How much of the newest message the next frame shows, as that frame's intersection check reports it.
      const firstFrameShows = () =>
        new Promise((done) => {
          const log = document.querySelector('[role="log"]');
          const observer = new IntersectionObserver(
            ([entry]) => {
              observer.disconnect();
              done(entry.intersectionRatio);
            },
            { root: log, threshold: [0, 1] },
          );
          observer.observe([...log.querySelectorAll('.ostrel-message')].at(-1));
        });
      let newestCut = 0;
      let leastShown = 1;
      const rendered = [];
      // how far from the newest message a freshly shown timeline was left, at worst
      let farthest = 0;
      const settled = [];
      // the first two openings fill the caches; they are not counted
      for (let i = 0; i < count + 2; i += 1) {
        const name = names[(i + 1) % 2];
        const start = performance.now();
        channelButton(name).click();
        await timelineShown(name);
        const first = firstFrameShows();
        await frame();
        const shown = performance.now() - start;
        const log = document.querySelector('[role="log"]');
        farthest = Math.max(farthest, log.scrollHeight - log.scrollTop - log.clientHeight);
        await picturesSettled();
        const done = performance.now() - start;
        if (i >= 2) {
          // fractions of a pixel aside
          const ratio = await first;
          leastShown = Math.min(leastShown, ratio);
          if (ratio < 0.98) newestCut += 1;
          rendered.push(shown);
          settled.push(done);
        }
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      return { rendered, settled, farthest, newestCut, leastShown };
    },
    { names: CHANNELS, count: SWITCHES, messages: MESSAGES, pictures: MESSAGES / PICTURE_EVERY },
  );

  if (cdp) {
    const events = await readTrace(cdp);
    writeFileSync(TRACE_FILE, JSON.stringify({ traceEvents: events }));
    printMainThreadCosts(events);
    const { profile } = await cdp.send('Profiler.stop');
    writeFileSync(`${TRACE_FILE}.cpuprofile`, JSON.stringify(profile));
    printScriptCosts(profile);
  }

  const p95 = percentile(switches.rendered, 95);
  console.log(`channel switch in the desktop host, ${MESSAGES} messages with ${MESSAGES / PICTURE_EVERY} pictures, ${SWITCHES} switches (load average ${loadavg()[0].toFixed(1)})`);
  console.log(`  rendered timeline   p50 ${ms(percentile(switches.rendered, 50))}  p95 ${ms(p95)}  (target p95 <= ${TARGET_P95_MS} ms: ${p95 <= TARGET_P95_MS ? 'met' : 'NOT met'})`);
  console.log(`  farthest from the bottom when shown: ${switches.farthest.toFixed(0)} px`);
  console.log(`  switches whose first frame did not show the newest message whole: ${switches.newestCut} (least shown ${(switches.leastShown * 100).toFixed(0)}%)`);
  console.log(`  pictures settled    p50 ${ms(percentile(switches.settled, 50))}  p95 ${ms(percentile(switches.settled, 95))}`);
} finally {
  await rig.close();
}
