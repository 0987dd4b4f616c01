import { describe, expect, it } from 'vitest';
import { warmMediaEngine, type MediaWarmUpScope } from './warmUp';

/** What the warm-up did with the engine's objects, in order. */
function engine(fail: { construct?: boolean; offer?: boolean; audio?: boolean } = {}) {
  const steps: string[] = [];
  class PeerConnection {
    constructor() {
      if (fail.construct) throw new DOMException('WebRTC is disabled', 'NotSupportedError');
      steps.push('peer connection');
    }
    addTransceiver(kind: string, init: RTCRtpTransceiverInit) {
      steps.push(`transceiver ${kind} ${init.direction}`);
    }
    createDataChannel() {
      steps.push('data channel');
    }
    async createOffer() {
      if (fail.offer) throw new DOMException('no codecs', 'OperationError');
      steps.push('offer');
    }
    setLocalDescription() {
      steps.push('local description');
    }
    close() {
      steps.push('closed');
    }
  }
  class AudioGraph {
    constructor() {
      if (fail.audio) throw new DOMException('no output device', 'NotSupportedError');
      steps.push('audio graph');
    }
    async close() {
      steps.push('audio closed');
    }
  }
  const scope = {
    RTCPeerConnection: PeerConnection as unknown as typeof RTCPeerConnection,
    AudioContext: AudioGraph as unknown as typeof AudioContext,
  };
  return { scope, steps };
}

describe('media engine warm-up', () => {
  const OFFERED = ['peer connection', 'transceiver audio recvonly', 'data channel', 'offer', 'closed'];
  it.each<[string, Parameters<typeof engine>[0], string[]]>([
    ['sets up audio and WebRTC, gathering nothing and leaving nothing open', {}, ['audio graph', 'audio closed', ...OFFERED]],
    ['closes the peer connection when the offer fails', { offer: true }, ['audio graph', 'audio closed', ...OFFERED.filter((s) => s !== 'offer')]],
    ['goes on to WebRTC without an audio output', { audio: true }, OFFERED],
    ['closes the audio graph when WebRTC is refused', { construct: true }, ['audio graph', 'audio closed']],
  ])('%s', async (_case, fail, expected) => {
    const { scope, steps } = engine(fail);
    await expect(warmMediaEngine(scope)).resolves.toBeUndefined();
    expect(steps).toEqual(expected);
  });

  it('does nothing where the page has neither', async () => {
    const scope: MediaWarmUpScope = {};
    await expect(warmMediaEngine(scope)).resolves.toBeUndefined();
  });
});
