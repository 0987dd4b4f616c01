// The small surface of a media-server room that the voice room uses. The real
// one wraps livekit-client (livekitRoom.ts, loaded only when a room starts);
// unit tests drive a fake with the same shape.
export type ConnectionQualityName = 'excellent' | 'good' | 'poor' | 'lost' | 'unknown';

export type TrackSourceName = 'microphone' | 'screen_share' | 'screen_share_audio' | 'camera' | 'unknown';

export interface RoomParticipantView {
  identity: string;
  name: string;
  isLocal: boolean;
  speaking: boolean;
  connectionQuality: ConnectionQualityName;
  /** The microphone track is published and not muted. */
  microphoneEnabled: boolean;
  /** The participant has a screen-share track in the room. */
  screenSharing: boolean;
}

/** One screen-share video track in the room, the own one included. */
export interface ScreenShareStream {
  trackId: string;
  identity: string;
  name: string;
  isLocal: boolean;
  attach(element: HTMLVideoElement): void;
  detach(element: HTMLVideoElement): void;
}

export interface AudioCapture {
  deviceId: string;
  echoCancellation: boolean;
  noiseSuppression: boolean;
  autoGainControl: boolean;
}

export interface ScreenCapture {
  audio: true;
  resolution?: { width: number; height: number; frameRate: number };
  contentHint: 'motion' | 'detail';
  selfBrowserSurface: 'exclude';
  surfaceSwitching: 'include';
  systemAudio: 'include';
}

export interface ScreenPublish {
  simulcast: false;
  screenShareEncoding: { maxBitrate: number; maxFramerate: number };
  degradationPreference: 'maintain-resolution';
}

/** A track processor in the media client's sense (see noiseGate.ts). */
export interface AudioTrackProcessor {
  name: string;
  init(options: { track: MediaStreamTrack; audioContext?: AudioContext }): Promise<void>;
  restart(options: { track: MediaStreamTrack; audioContext?: AudioContext }): Promise<void>;
  destroy(): Promise<void>;
  processedTrack?: MediaStreamTrack;
}

/** The published local microphone track. */
export interface LocalMicrophoneTrack {
  applyConstraints(constraints: MediaTrackConstraints): Promise<void>;
  processorName(): string | null;
  stopProcessor(): Promise<void>;
  setProcessor(processor: AudioTrackProcessor): Promise<void>;
}

export type MediaRoomEvent =
  | { type: 'participants' }
  | { type: 'speakers' }
  | { type: 'quality' }
  | { type: 'data'; identity: string; topic: string | undefined; payload: Uint8Array }
  | { type: 'local-published'; source: TrackSourceName }
  | { type: 'local-unpublished'; source: TrackSourceName }
  | { type: 'muted' }
  | { type: 'unmuted' }
  | { type: 'streams' };

export interface MediaRoom {
  connect(url: string, token: string): Promise<void>;
  disconnect(): Promise<void>;
  /** The local participant first, then the remote ones. */
  participants(): RoomParticipantView[];
  activeSpeakers(): string[];
  screenShares(): ScreenShareStream[];
  setMicrophoneEnabled(enabled: boolean, capture: AudioCapture): Promise<void>;
  microphoneTrack(): LocalMicrophoneTrack | null;
  setScreenShareEnabled(enabled: boolean, capture?: ScreenCapture, publish?: ScreenPublish): Promise<void>;
  /** Sets the content hint of the published screen-share video track. */
  setScreenShareContentHint(hint: 'motion' | 'detail'): void;
  publishData(payload: Uint8Array, topic: string): Promise<void>;
  switchDevice(kind: 'audioinput' | 'audiooutput', deviceId: string): Promise<void>;
  setVolume(identity: string, source: 'microphone' | 'screen_share_audio', volume: number): void;
  /** Room events; returns the unsubscribe. */
  subscribe(listener: (event: MediaRoomEvent) => void): () => void;
}

export type MediaRoomFactory = () => Promise<MediaRoom>;
