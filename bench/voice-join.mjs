// Prints how long a click on a voice channel takes to give a connected room
// in which the other person is heard: from the click on the channel row to the
// first received audio above the hearing level, p50 and p95 over N joins, in
// Chromium and inside the desktop host. Target: p95 <= 1.0 s.
// The other person sits in the room with a continuous tone as microphone, so
// the figure holds no wait for a beep. Runs the real service, media server,
// Chromium and host (under a private X display); prints only, asserts nothing.
// Usage: node bench/voice-join.mjs [--runs N] [--no-host]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { browserHarness, desktopHarness, flows, mediaHarness, voiceHarness } from './lib.mjs';

const runsArg = process.argv.indexOf('--runs');
const RUNS = runsArg > 0 ? Number(process.argv[runsArg + 1]) : 12;
const WITH_HOST = !process.argv.includes('--no-host');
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

/** Joins by a click on the channel row RUNS times; each join ends with the dock's disconnect. */
async function measureJoins(page, speaker) {
  await voiceHarness.installAudioMeter(page);
  const times = [];
  for (let run = 0; run < RUNS; run += 1) {
    const clickedAt = await page.evaluate((name) => {
      window.armHearing();
      const row = [...document.querySelectorAll('.ws-tree button')].find((button) => button.textContent?.includes(name));
      if (!row) throw new Error('no voice channel row');
      const at = performance.now();
      row.click();
      return at;
    }, VOICE_CHANNEL);
    const heardAt = await page.waitForFunction(() => window.heardAt, undefined, { timeout: 30000, polling: 20 });
    times.push((await heardAt.jsonValue()) - clickedAt);
    await page.getByRole('button', { name: 'Отключиться от голосового канала' }).click();
    // the speaker sees the room empty again before the next join
    await speaker.waitForFunction(() => document.querySelectorAll('.vc-tile').length === 1, undefined, { timeout: 30000 });
  }
  return times;
}

function report(where, times) {
  const [first, ...rest] = times;
  const p95 = percentile(times, 95);
  console.log(`${where}: click on the voice channel to connected and hearing, ${times.length} joins`);
  console.log(`  first join (loads the media client): ${first.toFixed(0)} ms`);
  console.log(`  later joins (ms): ${rest.map((t) => t.toFixed(0)).join(', ')}`);
  console.log(`  p50 ${percentile(times, 50).toFixed(0)} ms, p95 ${p95.toFixed(0)} ms (target p95 <= ${TARGET_MS} ms: ${p95 <= TARGET_MS ? 'met' : 'NOT met'})`);
  if (rest.length > 0) {
    console.log(`  later joins only: p50 ${percentile(rest, 50).toFixed(0)} ms, p95 ${percentile(rest, 95).toFixed(0)} ms`);
  }
}

const dir = mkdtempSync(join(tmpdir(), 'ostrel-bench-voice-'));
const tone = toneFile(dir);
const speakerFlags = [`--use-file-for-fake-audio-capture=${tone}`];

try {
  // in Chromium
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
