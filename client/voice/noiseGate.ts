// The noise gate: an audio track processor that lowers the microphone while
// its level stays under a threshold. The captured track feeds an analyser, the
// analyser a gain stage, the gain stage an output stream whose track is sent.
// It needs nothing of the media client but the processor shape.
import type { AudioTrackProcessor } from './mediaRoom';

export const NOISE_GATE_NAME = 'ostrel-noise-suppression';
export const GATE_FRAME = 512;
export const GATE_INTERVAL_MS = 40;
/** Seconds: closing is slow, opening fast. */
export const CLOSE_TIME_CONSTANT = 0.025;
export const OPEN_TIME_CONSTANT = 0.008;

/** Threshold (RMS of linear samples) and closed gain for an amount of 0 to 100. */
export function gateLevels(amount: number): { threshold: number; closedGain: number } {
  const s = Math.min(100, Math.max(0, amount)) / 100;
  return { threshold: 0.003 + 0.027 * s, closedGain: Math.max(0.03, 1 - s) };
}

export function rootMeanSquare(samples: Float32Array): number {
  let sum = 0;
  for (const sample of samples) sum += sample * sample;
  return Math.sqrt(sum / samples.length);
}

interface GateGraph {
  context: AudioContext;
  ownsContext: boolean;
  nodes: AudioNode[];
  gain: GainNode;
  timer: ReturnType<typeof setInterval>;
}

export class NoiseGate implements AudioTrackProcessor {
  readonly name = NOISE_GATE_NAME;
  processedTrack?: MediaStreamTrack;
  private graph: GateGraph | null = null;
  private readonly levels: { threshold: number; closedGain: number };

  constructor(amount: number) {
    this.levels = gateLevels(amount);
  }

  async init({ track, audioContext }: { track: MediaStreamTrack; audioContext?: AudioContext }): Promise<void> {
    const context = audioContext ?? new AudioContext();
    const source = context.createMediaStreamSource(new MediaStream([track]));
    const analyser = context.createAnalyser();
    analyser.fftSize = GATE_FRAME;
    const gain = context.createGain();
    const output = context.createMediaStreamDestination();
    source.connect(analyser);
    analyser.connect(gain);
    gain.connect(output);
    const samples = new Float32Array(GATE_FRAME);
    const timer = setInterval(() => {
      analyser.getFloatTimeDomainData(samples);
      const open = rootMeanSquare(samples) >= this.levels.threshold;
      const now = context.currentTime;
      gain.gain.cancelScheduledValues(now);
      gain.gain.setTargetAtTime(
        open ? 1 : this.levels.closedGain,
        now,
        open ? OPEN_TIME_CONSTANT : CLOSE_TIME_CONSTANT,
      );
    }, GATE_INTERVAL_MS);
    this.graph = { context, ownsContext: audioContext === undefined, nodes: [source, analyser, gain, output], gain, timer };
    this.processedTrack = output.stream.getAudioTracks()[0];
  }

  async restart(options: { track: MediaStreamTrack; audioContext?: AudioContext }): Promise<void> {
    await this.destroy();
    await this.init(options);
  }

  async destroy(): Promise<void> {
    const graph = this.graph;
    this.graph = null;
    this.processedTrack?.stop();
    this.processedTrack = undefined;
    if (!graph) return;
    clearInterval(graph.timer);
    for (const node of graph.nodes) node.disconnect();
    if (graph.ownsContext) await graph.context.close();
  }
}
