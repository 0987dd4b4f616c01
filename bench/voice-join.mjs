// Prints how long a click on a voice channel takes to give a connected room
// in which the other person is heard: from the click on the channel row to the
// first received audio above the hearing level, p50 and p95 over N joins, in
// Chromium and inside the desktop host. Target: p95 <= 1.0 s.
// The other person sits in the room with a continuous tone as microphone, so
// the figure holds no wait for a beep. Runs the real service, media server,
// Chromium and host (under a private X display); prints only, asserts nothing.
// Each join is also broken down into its steps, read from inside the page by
// wrappers this benchmark installs over the browser's own objects (history,
// WebSocket, RTCPeerConnection, resource timing, media element events), so the
// interface carries no measuring code; the median time of each step after the
// click is printed, with the first join's main-thread tasks over 50 ms.
// The first click comes once the page has settled after showing the voice
// channel (its room's code fetched, the page idle), as a person's click does a
// moment after the list appears; --eager clicks as soon as the row is there.
// Usage: node bench/voice-join.mjs [--runs N] [--no-host] [--no-chromium] [--eager] [--profile FILE.cpuprofile]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { browserHarness, desktopHarness, flows, mediaHarness, median, voiceHarness } from './lib.mjs';

const runsArg = process.argv.indexOf('--runs');
const RUNS = runsArg > 0 ? Number(process.argv[runsArg + 1]) : 12;
const WITH_HOST = !process.argv.includes('--no-host');
const WITH_CHROMIUM = !process.argv.includes('--no-chromium');
const EAGER = process.argv.includes('--eager');
const profileArg = process.argv.indexOf('--profile');
/** Where the page's CPU profile of the first join goes (Chromium's .cpuprofile), when asked for. */
const PROFILE = profileArg > 0 ? process.argv[profileArg + 1] : null;
const TARGET_MS = 1000;
const { COMMUNITY, DEMO, VOICE_CHANNEL } = voiceHarness;

/** A 16-bit mono WAV of a steady 440 Hz tone, which Chromium's fake microphone loops. */
function toneFile(dir) {
  const rate = 48000;
  const seconds = 2;
  const samples = rate * seconds;
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i += 1) data.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 0.3 * 32767), i * 2);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  const path = join(dir, 'tone.wav');
  writeFileSync(path, Buffer.concat([header, data]));
  return path;
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};

const voiceRow = (page) => page.locator('.ws-tree').getByRole('button', { name: new RegExp(VOICE_CHANNEL) });

async function openCommunity(page) {
  await page.getByRole('navigation', { name: 'Сообщества' }).getByRole('button', { name: COMMUNITY }).click();
  // the pointer leaves the icon, and the voice preview beside it closes
  await page.mouse.move(700, 400);
  await voiceRow(page).waitFor({ timeout: 60000 });
}

/** Signs in `user` in a fresh context of `browser` and opens the demo community. */
async function browserPerson(browser, service, user) {
  const context = await browser.newContext({ locale: 'ru-RU', viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(browserHarness.webUrl('/login/'));
  await flows.signIn(page, service, user);
  await openCommunity(page);
  return page;
}

/** The speaker: in the room with the microphone on. */
async function seatSpeaker(page) {
  await voiceRow(page).click();
  await page.locator('.vc-tile').filter({ hasText: DEMO.boris.displayName }).waitFor({ timeout: 60000 });
  await page.getByRole('region', { name: 'Профиль' }).getByRole('button', { name: 'Включить микрофон' }).click();
}

/**
 * Installs `window.joinTrace`: `arm()` starts a join's record, `read()` gives
 * the page time of each step's first occurrence since then. The steps, in the
 * order a join normally takes them:
 * - route: the address becomes the voice view;
 * - grant asked / grant answered: the media-token request leaves / its answer is in;
 * - audio context asked / made: the media client's audio graph is being made / is made (the
 *   constructor blocks the page while the engine opens its audio output);
 * - chunk asked / chunk loaded: the room runtime's script (with the media client) is fetched
 *   (first join only; not seen for the desktop host's own scheme);
 * - signal asked / signal open / join response: the media client opens the media server's
 *   signalling socket / it is open / its first message (the join response) is in;
 * - <pc> negotiated: a peer connection's offer and answer are both applied
 *   (subscriber: the server's offer, for what we hear; publisher: ours, for what we send);
 * - <pc> ICE connected / <pc> connected: its ICE checks succeeded / DTLS is up as well;
 * - track attached: the room put a remote audio element into its output (the track is subscribed);
 * - audio playing: that element started playing.
 */
async function installJoinTrace(page) {
  await page.evaluate(() => {
    if (window.joinTrace) return;
    let armedAt = Infinity;
    let marks = {};
    const markAt = (name, at) => {
      if (at >= armedAt && marks[name] === undefined) marks[name] = at;
    };
    const mark = (name) => markAt(name, performance.now());
    let busy = [];
    window.joinTrace = {
      arm() {
        marks = {};
        busy = [];
        armedAt = performance.now();
      },
      read: () => marks,
      busy: () => busy,
    };
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) if (entry.startTime >= armedAt) busy.push([entry.startTime - armedAt, entry.duration]);
    }).observe({ type: 'longtask' });
    const NativeAudioContext = window.AudioContext;
    window.AudioContext = class extends NativeAudioContext {
      constructor(...args) {
        const at = performance.now();
        super(...args);
        markAt('audio context asked', at);
        mark('audio context made');
        const ms = performance.now() - at;
        if (at >= armedAt && ms >= 50) busy.push([at - armedAt, ms, 'of it in an AudioContext constructor']);
      }
    };
    for (const method of ['pushState', 'replaceState']) {
      const original = history[method];
      history[method] = function (...args) {
        const result = original.apply(this, args);
        if (new URLSearchParams(location.search).get('mode') === 'voice') mark('route');
        return result;
      };
    }
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        const step = entry.name.includes('/media-token') ? 'grant' : /roomRuntime-[^/]*\.js/.test(entry.name) ? 'chunk' : null;
        if (!step) continue;
        markAt(`${step} asked`, entry.startTime);
        markAt(step === 'grant' ? 'grant answered' : 'chunk loaded', entry.responseEnd);
      }
    }).observe({ type: 'resource' });
    const NativeWebSocket = window.WebSocket;
    window.WebSocket = class extends NativeWebSocket {
      constructor(url, protocols) {
        super(url, protocols);
        if (!new URL(String(url), location.href).pathname.startsWith('/rtc')) return;
        mark('signal asked');
        this.addEventListener('open', () => mark('signal open'));
        this.addEventListener('message', () => mark('join response'), { once: true });
      }
    };
    const NativePeerConnection = window.RTCPeerConnection;
    window.RTCPeerConnection = class extends NativePeerConnection {
      constructor(...args) {
        super(...args);
        let role = 'pc';
        this.addEventListener('signalingstatechange', () => {
          if (this.signalingState === 'have-remote-offer') role = 'subscriber';
          else if (this.signalingState === 'have-local-offer') role = 'publisher';
          else if (this.signalingState === 'stable' && this.remoteDescription) mark(`${role} negotiated`);
        });
        this.addEventListener('iceconnectionstatechange', () => {
          if (this.iceConnectionState === 'connected' || this.iceConnectionState === 'completed') mark(`${role} ICE connected`);
        });
        this.addEventListener('connectionstatechange', () => {
          if (this.connectionState === 'connected') mark(`${role} connected`);
        });
      }
    };
    new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (node instanceof HTMLAudioElement && node.closest('[data-voice-output]')) mark('track attached');
        }
      }
    }).observe(document.body, { childList: true, subtree: true });
    document.addEventListener(
      'playing',
      (event) => {
        if (event.target instanceof HTMLAudioElement && event.target.closest('[data-voice-output]')) mark('audio playing');
      },
      true,
    );
  });
}

/**
 * Waits until the page has fetched the room's code that showing a voice
 * channel asks for and then has had an idle moment, so that the first click
 * finds what a person's would a moment after the list appears. The desktop
 * host's own scheme gives no resource entries: there the wait for the code
 * ends after 3 s, a person's pause.
 */
async function settled(page) {
  await page
    .waitForFunction(
      () => performance.getEntriesByType('resource').some((entry) => /roomRuntime-[^/]*\.js/.test(entry.name)),
      undefined,
      { timeout: 3000, polling: 50 },
    )
    .catch(() => undefined);
  await page.evaluate(
    () => new Promise((resolve) => requestIdleCallback(() => requestIdleCallback(resolve, { timeout: 5000 }), { timeout: 5000 })),
  );
}

/** Joins by a click on the channel row RUNS times; each join ends with the dock's disconnect. */
async function measureJoins(page, speaker) {
  await voiceHarness.installAudioMeter(page);
  await installJoinTrace(page);
  if (!EAGER) await settled(page);
  const times = [];
  const traces = [];
  let firstBusy = [];
  const profiler = PROFILE ? await page.context().newCDPSession(page) : null;
  for (let run = 0; run < RUNS; run += 1) {
    if (profiler && run === 0) {
      await profiler.send('Profiler.enable');
      await profiler.send('Profiler.setSamplingInterval', { interval: 200 });
      await profiler.send('Profiler.start');
    }
    const clickedAt = await page.evaluate((name) => {
      window.armHearing();
      window.joinTrace.arm();
      const row = [...document.querySelectorAll('.ws-tree button')].find((button) => button.textContent?.includes(name));
      if (!row) throw new Error('no voice channel row');
      const at = performance.now();
      row.click();
      return at;
    }, VOICE_CHANNEL);
    const heardAt = await page.waitForFunction(() => window.heardAt, undefined, { timeout: 30000, polling: 20 });
    const heard = await heardAt.jsonValue();
    if (profiler && run === 0) {
      const { profile } = await profiler.send('Profiler.stop');
      writeFileSync(PROFILE, JSON.stringify(profile));
      console.log(`  first join's CPU profile written to ${PROFILE}`);
    }
    times.push(heard - clickedAt);
    if (run === 0) firstBusy = await page.evaluate(() => window.joinTrace.busy());
    const marks = await page.evaluate(() => window.joinTrace.read());
    traces.push(Object.fromEntries([...Object.entries(marks), ['heard', heard]].map(([step, at]) => [step, at - clickedAt])));
    await page.getByRole('button', { name: 'Отключиться от голосового канала' }).click();
    // the speaker sees the room empty again before the next join
    await speaker.waitForFunction(() => document.querySelectorAll('.vc-tile').length === 1, undefined, { timeout: 30000 });
  }
  return { times, traces, firstBusy };
}

/** The median time after the click of each step, in the order of those medians; a step some joins lacked says in how many it was seen. */
function breakdown(traces) {
  const steps = new Map();
  for (const trace of traces) {
    for (const [step, at] of Object.entries(trace)) steps.set(step, [...(steps.get(step) ?? []), at]);
  }
  const rows = [...steps].map(([step, values]) => ({ step, at: median(values), seen: values.length }));
  rows.sort((a, b) => a.at - b.at);
  let previous = 0;
  for (const row of rows) {
    const seen = row.seen < traces.length ? ` (in ${row.seen} of ${traces.length})` : '';
    console.log(`    ${row.step.padEnd(24)} ${row.at.toFixed(0).padStart(6)} ms  (+${(row.at - previous).toFixed(0)})${seen}`);
    previous = row.at;
  }
}

function report(where, { times, traces, firstBusy }) {
  const [first, ...rest] = times;
  const p95 = percentile(times, 95);
  const load = loadavg().map((value) => value.toFixed(1)).join(', ');
  console.log(`${where}: click on the voice channel to connected and hearing, ${times.length} joins (load average ${load})`);
  console.log(`  first join (the page's first room): ${first.toFixed(0)} ms`);
  console.log(`  later joins (ms): ${rest.map((t) => t.toFixed(0)).join(', ')}`);
  console.log(`  p50 ${percentile(times, 50).toFixed(0)} ms, p95 ${p95.toFixed(0)} ms (target p95 <= ${TARGET_MS} ms: ${p95 <= TARGET_MS ? 'met' : 'NOT met'})`);
  if (rest.length > 0) {
    console.log(`  later joins only: p50 ${percentile(rest, 50).toFixed(0)} ms, p95 ${percentile(rest, 95).toFixed(0)} ms`);
  }
  console.log('  first join, step by step (ms after the click):');
  breakdown(traces.slice(0, 1));
  const busy = firstBusy.map(([at, ms, what]) => `${ms.toFixed(0)} ms${what ? ` (${what})` : ''} at ${at.toFixed(0)}`);
  console.log(`  first join, main-thread tasks over 50 ms: ${busy.join(', ') || 'none'}`);
  if (traces.length > 1) {
    console.log('  later joins, median of each step (ms after the click):');
    breakdown(traces.slice(1));
  }
}

const dir = mkdtempSync(join(tmpdir(), 'ostrel-bench-voice-'));
const tone = toneFile(dir);
const speakerFlags = [`--use-file-for-fake-audio-capture=${tone}`];

try {
  if (WITH_CHROMIUM) {
    const backend = await voiceHarness.startVoiceBackend();
    const proxy = await browserHarness.startOriginProxy(backend.routes, { rewrite: backend.rewrite });
    const browser = await voiceHarness.launchMediaChromium(proxy.port, speakerFlags);
    try {
      const speaker = await browserPerson(browser, backend.service, DEMO.boris);
      await seatSpeaker(speaker);
      const listener = await browserPerson(browser, backend.service, DEMO.alice);
      report('Chromium', await measureJoins(listener, speaker));
    } finally {
      await browser.close();
      await proxy.close();
      await backend.stop();
    }
  }

  if (WITH_HOST) {
    const media = await mediaHarness.startMediaServer();
    const rig = await desktopHarness.startDesktopRig({
      serviceArgs: voiceHarness.mediaServiceArgs(media),
      routes: voiceHarness.mediaRoute(media),
      rewrite: voiceHarness.grantRewrite(media),
      engineFlags: voiceHarness.MEDIA_FLAGS,
    });
    const chromium = await voiceHarness.launchMediaChromium(rig.proxy.port, speakerFlags);
    try {
      const speaker = await browserPerson(chromium, rig.service, DEMO.boris);
      await seatSpeaker(speaker);
      const host = await rig.signIn(DEMO.alice);
      await openCommunity(host);
      report('desktop host', await measureJoins(host, speaker));
    } finally {
      await chromium.close();
      await rig.close();
      await media.stop();
    }
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
