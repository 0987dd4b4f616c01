// The media room over livekit-client. This module is imported only when a room
// starts, so the client library stays out of the workspace's first load.
import {
  ConnectionQuality,
  type LocalAudioTrack,
  type Participant,
  type RemoteTrack,
  type TrackProcessor,
  Room,
  RoomEvent,
  Track,
  type VideoTrack,
} from 'livekit-client';
import type {
  AudioCapture,
  ConnectionQualityName,
  LocalMicrophoneTrack,
  MediaRoom,
  MediaRoomEvent,
  RoomParticipantView,
  ScreenShareStream,
  TrackSourceName,
} from './mediaRoom';

/** The room options of every voice room: subscribers always get the full published quality. */
export const ROOM_OPTIONS = {
  // A publisher and a subscriber connection, the signalling path every media
  // server speaks: with one shared connection the client first asks for a
  // newer path and falls back only after it is refused, on every join.
  singlePeerConnection: false,
  adaptiveStream: false,
  dynacast: false,
  publishDefaults: { simulcast: false, degradationPreference: 'maintain-resolution' },
} as const;

const QUALITY_NAMES: Record<string, ConnectionQualityName> = {
  [ConnectionQuality.Excellent]: 'excellent',
  [ConnectionQuality.Good]: 'good',
  [ConnectionQuality.Poor]: 'poor',
  [ConnectionQuality.Lost]: 'lost',
};

const PLAYED_SOURCES: ReadonlySet<Track.Source> = new Set([
  Track.Source.Microphone,
  Track.Source.ScreenShareAudio,
  Track.Source.Unknown,
]);

function view(participant: Participant, isLocal: boolean): RoomParticipantView {
  return {
    identity: participant.identity,
    name: participant.name ?? '',
    isLocal,
    speaking: participant.isSpeaking,
    connectionQuality: QUALITY_NAMES[participant.connectionQuality] ?? 'unknown',
    microphoneEnabled: participant.isMicrophoneEnabled,
    screenSharing: participant.getTrackPublication(Track.Source.ScreenShare) !== undefined,
  };
}

class LivekitMediaRoom implements MediaRoom {
  private readonly room = new Room(ROOM_OPTIONS);
  private readonly listeners = new Set<(event: MediaRoomEvent) => void>();
  /** The one hidden place where the room's remote audio plays. */
  private readonly output = document.createElement('div');

  constructor() {
    this.output.hidden = true;
    this.output.dataset.voiceOutput = '';
    document.body.append(this.output);
    const emit = (event: MediaRoomEvent) => {
      for (const listener of this.listeners) listener(event);
    };
    const source = (value: Track.Source): TrackSourceName => value as TrackSourceName;
    this.room
      .on(RoomEvent.ParticipantConnected, () => emit({ type: 'participants' }))
      .on(RoomEvent.ParticipantDisconnected, () => emit({ type: 'participants' }))
      .on(RoomEvent.ConnectionStateChanged, () => emit({ type: 'participants' }))
      .on(RoomEvent.ActiveSpeakersChanged, () => emit({ type: 'speakers' }))
      .on(RoomEvent.ConnectionQualityChanged, () => emit({ type: 'quality' }))
      .on(RoomEvent.DataReceived, (payload, participant, _kind, topic) => {
        if (participant) emit({ type: 'data', identity: participant.identity, topic, payload });
      })
      .on(RoomEvent.LocalTrackPublished, (publication) => emit({ type: 'local-published', source: source(publication.source) }))
      .on(RoomEvent.LocalTrackUnpublished, (publication) =>
        emit({ type: 'local-unpublished', source: source(publication.source) }),
      )
      .on(RoomEvent.TrackMuted, () => emit({ type: 'muted' }))
      .on(RoomEvent.TrackUnmuted, () => emit({ type: 'unmuted' }))
      .on(RoomEvent.TrackPublished, () => emit({ type: 'streams' }))
      .on(RoomEvent.TrackUnpublished, () => emit({ type: 'streams' }))
      .on(RoomEvent.TrackSubscribed, (track: RemoteTrack) => {
        if (track.kind === Track.Kind.Audio && PLAYED_SOURCES.has(track.source)) this.output.append(track.attach());
        emit({ type: 'streams' });
      })
      .on(RoomEvent.TrackUnsubscribed, (track: RemoteTrack) => {
        for (const element of track.detach()) element.remove();
        emit({ type: 'streams' });
      });
  }

  async connect(url: string, token: string): Promise<void> {
    await this.room.connect(url, token);
  }

  async disconnect(): Promise<void> {
    try {
      await this.room.disconnect();
    } finally {
      this.output.remove();
      this.listeners.clear();
    }
  }

  participants(): RoomParticipantView[] {
    return [
      view(this.room.localParticipant, true),
      ...[...this.room.remoteParticipants.values()].map((participant) => view(participant, false)),
    ];
  }

  activeSpeakers(): string[] {
    return this.room.activeSpeakers.map((participant) => participant.identity);
  }

  screenShares(): ScreenShareStream[] {
    const streams: ScreenShareStream[] = [];
    const all: Array<[Participant, boolean]> = [
      [this.room.localParticipant, true],
      ...[...this.room.remoteParticipants.values()].map((participant): [Participant, boolean] => [participant, false]),
    ];
    for (const [participant, isLocal] of all) {
      const publication = participant.getTrackPublication(Track.Source.ScreenShare);
      const track = publication?.track as VideoTrack | undefined;
      if (!publication || !track) continue;
      streams.push({
        trackId: publication.trackSid,
        identity: participant.identity,
        name: participant.name || participant.identity,
        isLocal,
        attach: (element) => void track.attach(element),
        detach: (element) => void track.detach(element),
      });
    }
    return streams;
  }

  async setMicrophoneEnabled(enabled: boolean, capture: AudioCapture): Promise<void> {
    await this.room.localParticipant.setMicrophoneEnabled(enabled, capture);
  }

  microphoneTrack(): LocalMicrophoneTrack | null {
    const track = this.room.localParticipant.getTrackPublication(Track.Source.Microphone)?.track as
      | LocalAudioTrack
      | undefined;
    if (!track) return null;
    return {
      applyConstraints: (constraints) => track.mediaStreamTrack.applyConstraints(constraints),
      processorName: () => track.getProcessor()?.name ?? null,
      stopProcessor: () => track.stopProcessor(),
      setProcessor: (processor) => track.setProcessor(processor as unknown as TrackProcessor<Track.Kind.Audio>),
    };
  }

  async setScreenShareEnabled(
    enabled: boolean,
    capture?: Parameters<MediaRoom['setScreenShareEnabled']>[1],
    publish?: Parameters<MediaRoom['setScreenShareEnabled']>[2],
  ): Promise<void> {
    await this.room.localParticipant.setScreenShareEnabled(enabled, capture, publish);
  }

  setScreenShareContentHint(hint: 'motion' | 'detail'): void {
    const track = this.room.localParticipant.getTrackPublication(Track.Source.ScreenShare)?.track;
    if (track) track.mediaStreamTrack.contentHint = hint;
  }

  async publishData(payload: Uint8Array, topic: string): Promise<void> {
    await this.room.localParticipant.publishData(payload as Uint8Array<ArrayBuffer>, { reliable: true, topic });
  }

  async switchDevice(kind: 'audioinput' | 'audiooutput', deviceId: string): Promise<void> {
    const switched = await this.room.switchActiveDevice(kind, deviceId, true);
    if (switched === false) throw new Error(kind);
  }

  setVolume(identity: string, source: 'microphone' | 'screen_share_audio', volume: number): void {
    const participant = this.room.getParticipantByIdentity(identity);
    if (!participant || participant === this.room.localParticipant) return;
    const trackSource = source === 'microphone' ? Track.Source.Microphone : Track.Source.ScreenShareAudio;
    (participant as import('livekit-client').RemoteParticipant).setVolume(volume, trackSource);
  }

  subscribe(listener: (event: MediaRoomEvent) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export async function createLivekitRoom(): Promise<MediaRoom> {
  return new LivekitMediaRoom();
}
