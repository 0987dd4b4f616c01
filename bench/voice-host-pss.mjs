// Prints the desktop host's memory while a voice room runs: the summed PSS of
// the host and every process under it, sampled every 30 s from the moment the
// room is heard, with a Chromium participant speaking in the room and the
// host's own microphone on. Target: no growth after the first minute.
// Runs the real service, media server, Chromium and host (under a private X
// display); prints only, asserts nothing.
// Usage: node bench/voice-host-pss.mjs [--minutes M]   (default 2; the full figure is --minutes 5)
import { browserHarness, desktopHarness, flows, mediaHarness, pssByProcess, sleep, treePssKb, voiceHarness } from './lib.mjs';

const minutesArg = process.argv.indexOf('--minutes');
const MINUTES = minutesArg > 0 ? Number(process.argv[minutesArg + 1]) : 2;
const INTERVAL_MS = 30_000;
const { COMMUNITY, DEMO, VOICE_CHANNEL } = voiceHarness;

async function joinVoice(page, self) {
  await page.getByRole('navigation', { name: 'Сообщества' }).getByRole('button', { name: COMMUNITY }).click();
  await page.mouse.move(700, 400); // the preview beside the icon closes
  await page.locator('.ws-tree').getByRole('button', { name: new RegExp(VOICE_CHANNEL) }).click();
  await page.locator('.vc-tile').filter({ hasText: self }).waitFor({ timeout: 60000 });
  await page.getByRole('region', { name: 'Профиль' }).getByRole('button', { name: 'Включить микрофон' }).click();
}

const media = await mediaHarness.startMediaServer();
const rig = await desktopHarness.startDesktopRig({
  serviceArgs: voiceHarness.mediaServiceArgs(media),
  routes: voiceHarness.mediaRoute(media),
  rewrite: voiceHarness.grantRewrite(media),
  engineFlags: voiceHarness.MEDIA_FLAGS,
});
const chromium = await voiceHarness.launchMediaChromium(rig.proxy.port);
try {
  const context = await chromium.newContext({ locale: 'ru-RU', viewport: { width: 1280, height: 800 } });
  const guest = await context.newPage();
  await guest.goto(browserHarness.webUrl('/login/'));
  await flows.signIn(guest, rig.service, DEMO.boris);
  await joinVoice(guest, DEMO.boris.displayName);

  const host = await rig.signIn(DEMO.alice);
  await joinVoice(host, DEMO.alice.displayName);
  await voiceHarness.installAudioMeter(host);
  await voiceHarness.hears(host, voiceHarness.HEARING_LEVEL, 60000);
  // the guest hears the host too, so media flows both ways
  await voiceHarness.installAudioMeter(guest);
  await voiceHarness.hears(guest, voiceHarness.HEARING_LEVEL, 60000);

  const samples = [];
  const startedAt = Date.now();
  for (let i = 0; i <= (MINUTES * 60_000) / INTERVAL_MS; i += 1) {
    const due = startedAt + i * INTERVAL_MS;
    if (due > Date.now()) await sleep(due - Date.now());
    const roots = rig.desktop.hostProcesses();
    if (roots.length === 0) throw new Error('the host has ended');
    // which engine process grows, and whether the page's own script heap is what grows
    const byType = new Map();
    for (const row of pssByProcess(roots)) byType.set(row.type, (byType.get(row.type) ?? 0) + row.kb);
    const heap = await host.evaluate(() => performance.memory?.usedJSHeapSize ?? 0).catch(() => 0);
    samples.push({ at: (Date.now() - startedAt) / 1000, ...treePssKb(roots), byType, heapKb: heap / 1024 });
  }
  // still in the room and hearing at the end
  await voiceHarness.hears(host, voiceHarness.HEARING_LEVEL, 60000);

  const mb = (kb) => (kb / 1024).toFixed(1);
  console.log(`desktop host in a voice room for ${MINUTES} min (a Chromium participant speaking, the host's microphone on)`);
  for (const sample of samples) {
    const parts = [...sample.byType].map(([type, kb]) => `${type} ${mb(kb)}`).join(', ');
    console.log(
      `  ${sample.at.toFixed(0).padStart(4)} s: ${mb(sample.kb)} MB PSS (${sample.processes} processes: ${parts}); page script heap ${mb(sample.heapKb)} MB`,
    );
  }
  const afterMinute = samples.filter((sample) => sample.at >= 60);
  if (afterMinute.length >= 2) {
    const first = afterMinute[0].kb;
    const last = afterMinute.at(-1).kb;
    const highest = Math.max(...afterMinute.map((sample) => sample.kb));
    console.log(`  after the first minute: ${mb(first)} MB -> ${mb(last)} MB (change ${mb(last - first)} MB, highest ${mb(highest)} MB)`);
  }
} finally {
  await chromium.close();
  await rig.close();
  await media.stop();
}
