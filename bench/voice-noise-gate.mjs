// Prints the noise gate's CPU cost per second of audio: Chromium's whole
// process tree (CPU time from /proc) while the fake microphone plays through
// G gates side by side into silent outputs, against the same G graphs without
// the gate, alternating rounds of S seconds; the difference divided by G is
// one gate's cost (one gate alone is lost in the machine's noise).
// Target: <= 1 % of one core.
// Prints only; asserts nothing. The machine's other load shows as noise in
// the rounds, so the spread is printed with the median.
// Usage: node bench/voice-noise-gate.mjs [--seconds S] [--rounds N] [--level L] [--gates G]
import { readFileSync } from 'node:fs';
import { loadModule, mediaHarness, processTree, sleep } from './lib.mjs';

const arg = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const SECONDS = arg('--seconds', 20);
const ROUNDS = arg('--rounds', 3);
const LEVEL = arg('--level', 50);
const GATES = arg('--gates', 20);
const TARGET_PERCENT = 1;
const TICKS_PER_SECOND = 100; // USER_HZ on Linux

/** User and system CPU seconds of the processes. */
function cpuSeconds(pids) {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // ended meanwhile
    }
  }
  return ticks / TICKS_PER_SECOND;
}

const { bundleForPage } = await loadModule('e2e/voice/bundle.ts');
const script = await bundleForPage('client/voice/noiseGate.ts', 'OstrelGate');
const site = await mediaHarness.startPageServer();
const browser = await mediaHarness.launchChromium();
try {
  const page = await browser.newPage();
  await page.goto(site.url);
  await page.addScriptTag({ content: script });
  await page.evaluate(async () => {
    const context = new AudioContext();
    await context.resume();
    const microphone = (await navigator.mediaDevices.getUserMedia({ audio: true })).getAudioTracks()[0];
    // What the room does with a sent track, reduced to its cost here: it is pulled through the graph.
    const consume = (track) => {
      const source = context.createMediaStreamSource(new MediaStream([track]));
      const silent = context.createGain();
      silent.gain.value = 0;
      source.connect(silent).connect(context.destination);
      return () => source.disconnect();
    };
    let stops = [];
    const stopAll = () => {
      for (const stop of stops) stop();
      stops = [];
    };
    window.bench = {
      async plain(count) {
        stopAll();
        for (let i = 0; i < count; i += 1) stops.push(consume(microphone));
      },
      async gated(level, count) {
        stopAll();
        for (let i = 0; i < count; i += 1) {
          const gate = new OstrelGate.NoiseGate(level);
          await gate.init({ track: microphone, audioContext: context });
          const release = consume(gate.processedTrack);
          stops.push(() => {
            release();
            void gate.destroy();
          });
        }
      },
    };
  });

  // Chromium is this process's only child tree (playwright starts it directly).
  const chromiumProcesses = () => processTree([process.pid]).filter((pid) => pid !== process.pid);
  const measure = async (start) => {
    await start();
    await sleep(1000); // the graph settles before the count starts
    const pids = chromiumProcesses();
    const before = cpuSeconds(pids);
    const startedAt = Date.now();
    await sleep(SECONDS * 1000);
    const seconds = (Date.now() - startedAt) / 1000;
    return (cpuSeconds(pids) - before) / seconds;
  };

  const plain = [];
  const gated = [];
  await measure(() => page.evaluate((count) => window.bench.plain(count), GATES)); // warm-up, not counted
  for (let round = 0; round < ROUNDS; round += 1) {
    plain.push(await measure(() => page.evaluate((count) => window.bench.plain(count), GATES)));
    gated.push(await measure(() => page.evaluate(([level, count]) => window.bench.gated(level, count), [LEVEL, GATES])));
  }
  const percent = (share) => (share * 100).toFixed(2);
  const differences = gated.map((value, i) => (value - plain[i]) / GATES).sort((a, b) => a - b);
  const median = differences[Math.floor(differences.length / 2)];
  console.log(`noise gate (level ${LEVEL}) on Chromium's fake microphone, ${GATES} graphs, ${ROUNDS} rounds of ${SECONDS} s each way`);
  console.log(`  Chromium CPU with ${GATES} plain graphs (% of one core): ${plain.map(percent).join(', ')}`);
  console.log(`  Chromium CPU with ${GATES} gated graphs (% of one core): ${gated.map(percent).join(', ')}`);
  console.log(`  one gate's share per second of audio: median ${percent(median)} % of one core (rounds: ${differences.map(percent).join(', ')})`);
  console.log(`  target <= ${TARGET_PERCENT} %: ${median * 100 <= TARGET_PERCENT ? 'met' : 'NOT met'}`);
} finally {
  await browser.close();
  await site.close();
}
