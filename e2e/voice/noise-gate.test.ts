// The noise gate with real Web Audio in Chromium: a generated tone below and
// above the threshold comes out at the worked gains, and replacing the gate
// leaves nothing of the old one running.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from '../media/harness';
import { bundleForPage } from './bundle';

let browser: Browser;
let page: Page;

interface GatePage {
  /** Plays a tone of this RMS through a gate of this level; resolves with the gate's output RMS once steady. */
  steadyGain(level: number, rms: number, expected: number): Promise<number>;
  replaceGate(): Promise<{
    oldNodesDisconnected: boolean;
    oldTrackState: string;
    oldSteersAfterDestroy: number;
    newSteers: number;
  }>;
}

beforeAll(async () => {
  const script = await bundleForPage('client/voice/noiseGate.ts', 'OstrelGate');
  browser = await launchChromium();
  page = await browser.newPage();
  await page.setContent('<!doctype html><html><body></body></html>');
  // Instruments the audio graph before the gate exists: every steering of a
  // gain and every disconnect is counted per object.
  await page.addScriptTag({
    content: `
      window.steers = new WeakMap();
      window.disconnected = new WeakSet();
      const setTarget = AudioParam.prototype.setTargetAtTime;
      AudioParam.prototype.setTargetAtTime = function (...args) {
        window.steers.set(this, (window.steers.get(this) ?? 0) + 1);
        return setTarget.apply(this, args);
      };
      const disconnect = AudioNode.prototype.disconnect;
      AudioNode.prototype.disconnect = function (...args) {
        window.disconnected.add(this);
        return disconnect.apply(this, args);
      };
    `,
  });
  await page.addScriptTag({ content: script });
  await page.addScriptTag({
    content: `
      const context = new AudioContext();
      // A tone with a whole number of periods in the measuring window reads its exact RMS.
      const WINDOW = 2048;
      function tone(rms) {
        const oscillator = context.createOscillator();
        oscillator.frequency.value = (context.sampleRate / WINDOW) * 16;
        const amplitude = context.createGain();
        amplitude.gain.value = rms * Math.SQRT2;
        const out = context.createMediaStreamDestination();
        oscillator.connect(amplitude).connect(out);
        oscillator.start();
        return { track: out.stream.getAudioTracks()[0], stop: () => oscillator.stop() };
      }
      function meter(track) {
        const source = context.createMediaStreamSource(new MediaStream([track]));
        const analyser = context.createAnalyser();
        analyser.fftSize = WINDOW;
        source.connect(analyser);
        const samples = new Float32Array(WINDOW);
        return () => {
          analyser.getFloatTimeDomainData(samples);
          return OstrelGate.rootMeanSquare(samples);
        };
      }
      const frame = () => new Promise((done) => setTimeout(done, 20));
      window.gatePage = {
        async steadyGain(level, rms, expected) {
          await context.resume();
          const input = tone(rms);
          const gate = new OstrelGate.NoiseGate(level);
          await gate.init({ track: input.track, audioContext: context });
          const read = meter(gate.processedTrack);
          // Wait until the output settles at the expected gain, or give the last reading after 5 s.
          let gain = 0;
          const until = performance.now() + 5000;
          while (performance.now() < until) {
            gain = read() / rms;
            if (Math.abs(gain - expected) < 0.002) break;
            await frame();
          }
          await gate.destroy();
          input.stop();
          return gain;
        },
        async replaceGate() {
          await context.resume();
          const input = tone(0.1);
          const old = new OstrelGate.NoiseGate(50);
          await old.init({ track: input.track, audioContext: context });
          const oldGraph = old.graph;
          const oldTrack = old.processedTrack;
          while ((window.steers.get(oldGraph.gain.gain) ?? 0) < 3) await frame();
          await old.destroy();
          const steersAtDestroy = window.steers.get(oldGraph.gain.gain);
          const next = new OstrelGate.NoiseGate(80);
          await next.init({ track: input.track, audioContext: context });
          const nextGraph = next.graph;
          // Several 40 ms rounds of the new gate pass; the old one must stay silent.
          while ((window.steers.get(nextGraph.gain.gain) ?? 0) < 5) await frame();
          const result = {
            oldNodesDisconnected: oldGraph.nodes.every((node) => window.disconnected.has(node)),
            oldTrackState: oldTrack.readyState,
            oldSteersAfterDestroy: window.steers.get(oldGraph.gain.gain) - steersAtDestroy,
            newSteers: window.steers.get(nextGraph.gain.gain),
          };
          await next.destroy();
          input.stop();
          return result;
        },
      };
    `,
  });
}, 120_000);

afterAll(async () => {
  await browser?.close();
});


describe('noise gate in Chromium', () => {
  it.each([
    // level, threshold, closed gain (the worked values)
    [1, 0.00327, 0.99],
    [50, 0.0165, 0.5],
    [100, 0.03, 0.03],
  ])('level %i: below %f the tone comes out at %f, above it at 1', async (level, threshold, closed) => {
    const below = await page.evaluate(
      ([l, r, e]) => (window as unknown as { gatePage: GatePage }).gatePage.steadyGain(l!, r!, e!),
      [level, threshold / 2, closed],
    );
    expect(below).toBeCloseTo(closed, 2);
    const above = await page.evaluate(
      ([l, r, e]) => (window as unknown as { gatePage: GatePage }).gatePage.steadyGain(l!, r!, e!),
      [level, threshold * 3, 1],
    );
    expect(above).toBeCloseTo(1, 2);
  });

  it('a replaced gate stops steering, disconnects its nodes and ends its track', async () => {
    const result = await page.evaluate(() => (window as unknown as { gatePage: GatePage }).gatePage.replaceGate());
    expect(result).toEqual({
      oldNodesDisconnected: true,
      oldTrackState: 'ended',
      oldSteersAfterDestroy: 0,
      newSteers: expect.any(Number),
    });
    expect(result.newSteers).toBeGreaterThanOrEqual(5);
  });
});
