import type { Page } from 'playwright-core';

/** Received level (RMS) above which a page counts as hearing someone. */
export const HEARING_LEVEL = 0.01;

/**
 * Installs a meter over the room's hidden audio output: `window.heard()` gives
 * the loudest root mean square level received since the last reading, over
 * every remote audio element the room plays, as played (volume applied), and
 * `window.heardAt` the page time when the level first passed the hearing level
 * since `window.armHearing()`, and `window.meterReadings` how many readings
 * (one every 20 ms of page time) it has taken.
 */
export async function installAudioMeter(page: Page): Promise<void> {
  await page.evaluate((hearingLevel) => {
    const scope = window as unknown as {
      heard?: () => number;
      heardAt?: number;
      armHearing?: () => void;
      meterReadings: number;
    };
    if (scope.heard) return;
    scope.armHearing = () => {
      scope.heardAt = undefined;
    };
    const audio = new AudioContext();
    const meters = new Map<HTMLAudioElement, { analyser: AnalyserNode; gain: GainNode }>();
    let loudest = 0;
    const samples = new Float32Array(2048);
    scope.meterReadings = 0;
    setInterval(() => {
      scope.meterReadings += 1;
      for (const element of document.querySelectorAll<HTMLAudioElement>('[data-voice-output] audio')) {
        const stream = element.srcObject as MediaStream | null;
        if (!stream || meters.has(element)) continue;
        // The element's volume does not reach a stream source; a gain that follows it does.
        const gain = audio.createGain();
        const analyser = audio.createAnalyser();
        analyser.fftSize = 2048;
        audio.createMediaStreamSource(stream).connect(gain).connect(analyser);
        meters.set(element, { analyser, gain });
      }
      for (const [element, { analyser, gain }] of meters) {
        if (!element.isConnected) {
          meters.delete(element);
          continue;
        }
        gain.gain.value = element.volume;
        analyser.getFloatTimeDomainData(samples);
        let sum = 0;
        for (const value of samples) sum += value * value;
        const level = Math.sqrt(sum / samples.length);
        loudest = Math.max(loudest, level);
        if (level > hearingLevel && scope.heardAt === undefined) scope.heardAt = performance.now();
      }
    }, 20);
    void audio.resume();
    scope.heard = () => {
      const level = loudest;
      loudest = 0;
      return level;
    };
  }, HEARING_LEVEL);
}
