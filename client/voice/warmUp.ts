// The browser's own set-up before a page's first media connection, done when
// a join becomes likely so that the click does not wait for it. The engine
// starts its WebRTC threads, codec tables and certificate generator with the
// page's first peer connection (20-110 ms measured in Chromium), and opens the
// audio output with the first audio graph (up to a second while the engine's
// audio service starts, blocking the page). Nothing here touches a device,
// sends a packet or asks a permission: the peer connection only makes an
// offer, which gathers no candidates, and the audio graph stays suspended.

/** The page objects the warm-up uses; absent ones are skipped. */
export interface MediaWarmUpScope {
  RTCPeerConnection?: typeof RTCPeerConnection;
  AudioContext?: typeof AudioContext;
}

/** Sets up the page's media engine once; a failure leaves the work to the join, which does it anyway. */
export async function warmMediaEngine(scope: MediaWarmUpScope = globalThis): Promise<void> {
  const { RTCPeerConnection: PeerConnection, AudioContext: AudioGraph } = scope;
  if (AudioGraph) {
    try {
      const graph = new AudioGraph({ latencyHint: 'interactive' });
      await graph.close();
    } catch {
      // no audio output here: the room reports its own audio failures
    }
  }
  if (PeerConnection) {
    let connection: RTCPeerConnection | null = null;
    try {
      connection = new PeerConnection();
      // An audio receiver and a data channel, the parts every room uses.
      connection.addTransceiver('audio', { direction: 'recvonly' });
      connection.createDataChannel('warm-up');
      await connection.createOffer();
    } catch {
      // WebRTC unavailable or refused: the join shows its own failure
    } finally {
      connection?.close();
    }
  }
}
