// A media room without a media server: participants and events are set by the
// test, and every call the voice room makes is written down.
import type {
  AudioCapture,
  AudioTrackProcessor,
  LocalMicrophoneTrack,
  MediaRoom,
  MediaRoomEvent,
  RoomParticipantView,
  ScreenShareStream,
} from '../mediaRoom';

export class FakeMediaRoom implements MediaRoom {
  calls: string[] = [];
  people: RoomParticipantView[] = [participant('me', { isLocal: true })];
  speakers: string[] = [];
  streams: ScreenShareStream[] = [];
  volumes = new Map<string, number>();
  sent: Array<{ topic: string; text: string }> = [];
  microphone: (LocalMicrophoneTrack & { processor: AudioTrackProcessor | null }) | null = null;
  failMicrophone: Error | null = null;
  failSwitch = false;
  failShare: Error | null = null;
  private readonly listeners = new Set<(event: MediaRoomEvent) => void>();

  emit(event: MediaRoomEvent) {
    for (const listener of this.listeners) listener(event);
  }

  async connect(url: string, token: string) {
    this.calls.push(`connect ${url} ${token}`);
  }
  async disconnect() {
    this.calls.push('disconnect');
  }
  participants() {
    return this.people;
  }
  activeSpeakers() {
    return this.speakers;
  }
  screenShares() {
    return this.streams;
  }
  async setMicrophoneEnabled(enabled: boolean, capture: AudioCapture) {
    this.calls.push(`microphone ${enabled} ${capture.deviceId} ns=${capture.noiseSuppression}`);
    if (enabled && this.failMicrophone) throw this.failMicrophone;
  }
  microphoneTrack() {
    return this.microphone;
  }
  async setScreenShareEnabled(enabled: boolean) {
    this.calls.push(`share ${enabled}`);
    if (enabled && this.failShare) throw this.failShare;
  }
  setScreenShareContentHint(hint: string) {
    this.calls.push(`hint ${hint}`);
  }
  async publishData(payload: Uint8Array, topic: string) {
    this.sent.push({ topic, text: new TextDecoder().decode(payload) });
  }
  async switchDevice(kind: string, deviceId: string) {
    this.calls.push(`switch ${kind} ${deviceId}`);
    if (this.failSwitch) throw new Error('refused');
  }
  setVolume(identity: string, source: string, volume: number) {
    this.volumes.set(`${identity} ${source}`, volume);
  }
  subscribe(listener: (event: MediaRoomEvent) => void) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export function participant(identity: string, patch: Partial<RoomParticipantView> = {}): RoomParticipantView {
  return {
    identity,
    name: identity.toUpperCase(),
    isLocal: false,
    speaking: false,
    connectionQuality: 'good',
    microphoneEnabled: false,
    screenSharing: false,
    ...patch,
  };
}

export function fakeStream(identity: string, trackId = `TR_${identity}`, isLocal = false): ScreenShareStream {
  return { trackId, identity, name: identity.toUpperCase(), isLocal, attach: () => undefined, detach: () => undefined };
}

/** A microphone track that keeps the processor set on it. */
export function fakeMicrophone(calls: string[]): LocalMicrophoneTrack & { processor: AudioTrackProcessor | null } {
  const track = {
    processor: null as AudioTrackProcessor | null,
    async applyConstraints(constraints: MediaTrackConstraints) {
      calls.push(`constraints ns=${String(constraints.noiseSuppression)}`);
    },
    processorName: () => track.processor?.name ?? null,
    async stopProcessor() {
      calls.push(`stop ${track.processor?.name}`);
      track.processor = null;
    },
    async setProcessor(processor: AudioTrackProcessor) {
      calls.push(`processor ${processor.name}`);
      track.processor = processor;
    },
  };
  return track;
}
