// One voice room, from its media grant to its end. It owns the connection and
// everything room-local (notice, deafen states heard from others, the share and
// viewer state); the workspace hands it the flags and preferences and hears
// back occupants, voice states, speakers and a microphone-off signal. A room is
// never reused: another (channel, call) pair means a new VoiceRoom, and every
// answer that arrives after `dispose` is dropped here.
import type { MediaPreferences } from '../core/offline/mediaPreferences';
import type { VoiceOccupant } from '../core/protocol';
import type { VoiceFlags } from './flags';
import type { MediaGrant } from './grant';
import type { AudioCapture, MediaRoom, MediaRoomEvent, RoomParticipantView, ScreenShareStream } from './mediaRoom';
import { NOISE_GATE_NAME, NoiseGate } from './noiseGate';
import {
  reportOccupants,
  sameStates,
  type ParticipantVoiceState,
  type ParticipantVoiceStates,
} from './occupants';
import { playbackVolumes } from './playback';
import { installPushToTalk } from './pushToTalk';
import { startShare, stopShare, type ShareFrameRate, type ShareQuality, type ShareSteps } from './share';
import { encodeVoiceState, parseVoiceState, VOICE_STATE_TOPIC } from './voiceState';

export const MICROPHONE_UNAVAILABLE = 'Микрофон недоступен';
export const INPUT_SWITCH_FAILED = 'Не удалось выбрать микрофон';
export const OUTPUT_SWITCH_FAILED = 'Этот браузер не поддерживает выбор устройства вывода';
export const NOISE_FAILED = 'Не удалось применить шумоподавление';

export type RoomPhase = 'grant' | 'failed' | 'connected';

export interface VoiceRoomState {
  phase: RoomPhase;
  /** The grant failure's message, while `phase` is failed. */
  error: string;
  grant: MediaGrant | null;
  notice: string;
  participants: RoomParticipantView[];
  streams: ScreenShareStream[];
  sharing: boolean;
  quality: ShareQuality;
  frameRate: ShareFrameRate;
  /** Watched screen-share track ids. */
  watched: ReadonlySet<string>;
  expanded: string | null;
  fullWindow: boolean;
  /** Identities whose screen sound this viewer switched off. */
  mutedStreams: ReadonlySet<string>;
}

export interface VoiceRoomReports {
  occupants(occupants: VoiceOccupant[]): void;
  states(states: ParticipantVoiceStates): void;
  speaking(identities: string[]): void;
  microphoneOff(): void;
}

export interface VoiceRoomOptions {
  selfIdentity: string;
  requestGrant(): Promise<MediaGrant>;
  announceShare(active: boolean): Promise<void>;
  createRoom(): Promise<MediaRoom>;
  flags: VoiceFlags;
  preferences: MediaPreferences;
  /** The occupants the workspace knows for this channel, to name participants. */
  knownOccupants: VoiceOccupant[];
  reports: VoiceRoomReports;
  /** Where push-to-talk listens; the page's window. */
  keyTarget?: Window;
}

const failureMessage = (error: unknown, fallback: string) =>
  error instanceof Error && error.message ? error.message : fallback;

export class VoiceRoom {
  private state: VoiceRoomState = {
    phase: 'grant',
    error: '',
    grant: null,
    notice: '',
    participants: [],
    streams: [],
    sharing: false,
    quality: 'auto',
    frameRate: 30,
    watched: new Set(),
    expanded: null,
    fullWindow: false,
    mutedStreams: new Set(),
  };
  private readonly listeners = new Set<() => void>();
  private room: MediaRoom | null = null;
  private unsubscribe: (() => void) | null = null;
  private disposed = false;
  private flags: VoiceFlags;
  private preferences: MediaPreferences;
  private knownOccupants: VoiceOccupant[];
  /** Deafened values heard in "voice-state" messages, by identity. */
  private readonly heardDeafened = new Map<string, boolean>();
  private reportedStates: ParticipantVoiceStates = new Map();
  private removePushToTalk: (() => void) | null = null;
  private requested: { identity: string; at: number } | null = null;
  private streamKey = '';

  constructor(private readonly options: VoiceRoomOptions) {
    this.flags = options.flags;
    this.preferences = options.preferences;
    this.knownOccupants = options.knownOccupants;
  }

  // --- what screens read -------------------------------------------------

  snapshot = (): VoiceRoomState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private update(patch: Partial<VoiceRoomState>) {
    if (this.disposed) return;
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  private setNotice(notice: string) {
    this.update({ notice });
  }

  // --- life ----------------------------------------------------------------

  async start(): Promise<void> {
    let grant: MediaGrant;
    try {
      grant = await this.options.requestGrant();
    } catch (error) {
      if (!this.disposed) this.update({ phase: 'failed', error: failureMessage(error, '') });
      return;
    }
    if (this.disposed) return;
    const room = await this.options.createRoom();
    if (this.disposed) return;
    this.room = room;
    this.unsubscribe = room.subscribe((event) => this.onRoomEvent(event));
    this.update({ grant });
    try {
      await room.connect(grant.url, grant.token);
    } catch (error) {
      // Connecting and reconnecting are the media client's; the room stays
      // without participants and nothing else is fetched.
      if (!this.disposed) this.update({ phase: 'connected' });
      void error;
      return;
    }
    if (this.disposed) {
      void room.disconnect();
      return;
    }
    this.update({ phase: 'connected' });
    this.refresh();
    this.sendVoiceState();
    void this.switchInput();
    void this.switchOutput();
    this.applyMicrophoneRules(null);
    void this.applyNoiseSuppression();
  }

  /** Ends the room: key handlers, connection, reports. Nothing arrives after. */
  dispose(): void {
    if (this.disposed) return;
    this.removeKeys();
    this.options.reports.states(new Map());
    this.options.reports.speaking([]);
    this.disposed = true;
    this.unsubscribe?.();
    this.listeners.clear();
    const room = this.room;
    this.room = null;
    if (room) void room.disconnect().catch(() => undefined);
  }

  /** "Покинуть": stops the own share (announcing it) before the room ends. */
  async leave(): Promise<void> {
    if (this.state.sharing && this.room) {
      this.update({ sharing: false });
      await stopShare(this.shareSteps(this.room));
    }
  }

  // --- inputs from the workspace -------------------------------------------

  setFlags(flags: VoiceFlags): void {
    const previous = this.flags;
    this.flags = flags;
    if (previous.deafened !== flags.deafened) {
      this.sendVoiceState();
      this.applyVolumes();
      this.reportStates();
    }
    if (previous.microphone !== flags.microphone || previous.deafened !== flags.deafened) this.applyMicrophoneRules(null);
  }

  setPreferences(preferences: MediaPreferences): void {
    const previous = this.preferences;
    this.preferences = preferences;
    if (!this.room || this.state.phase !== 'connected') return;
    const inputChanged = previous.inputDeviceId !== preferences.inputDeviceId;
    const levelChanged = previous.noiseSuppression !== preferences.noiseSuppression;
    if (inputChanged) void this.switchInput();
    if (previous.outputDeviceId !== preferences.outputDeviceId) void this.switchOutput();
    if (levelChanged) void this.applyNoiseSuppression();
    if (inputChanged || levelChanged || previous.inputMode !== preferences.inputMode) {
      this.applyMicrophoneRules(inputChanged || levelChanged ? 'reinstall' : null);
    }
  }

  setKnownOccupants(occupants: VoiceOccupant[]): void {
    this.knownOccupants = occupants;
  }

  /** Somebody's stream to show as soon as it is in the room. */
  requestStream(request: { identity: string; at: number } | null): void {
    if (request === this.requested) return;
    this.requested = request;
    this.watchRequested();
  }

  // --- microphone ----------------------------------------------------------

  private capture(): AudioCapture {
    return {
      deviceId: this.preferences.inputDeviceId,
      echoCancellation: true,
      noiseSuppression: this.preferences.noiseSuppression > 0,
      autoGainControl: true,
    };
  }

  private canSpeak(): boolean {
    return this.state.grant?.canSpeak === true;
  }

  private pushToTalkActive(): boolean {
    return this.preferences.inputMode === 'ptt' && this.canSpeak() && !this.flags.deafened;
  }

  /**
   * Voice-activity mode follows the flags; push-to-talk installs or removes
   * its keys. `reinstall` (device or level change) takes the keys down and
   * puts them back at once.
   */
  private applyMicrophoneRules(change: 'reinstall' | null): void {
    const room = this.room;
    if (!room || this.state.phase !== 'connected') return;
    if (this.preferences.inputMode === 'voice') {
      this.removeKeys();
      const enabled = this.canSpeak() && this.flags.microphone && !this.flags.deafened;
      room.setMicrophoneEnabled(enabled, this.capture()).catch((error: unknown) => {
        if (this.disposed) return;
        this.setNotice(failureMessage(error, MICROPHONE_UNAVAILABLE));
        this.options.reports.microphoneOff();
      });
      return;
    }
    const active = this.pushToTalkActive();
    if (change === 'reinstall' || !active) this.removeKeys();
    if (!active || this.removePushToTalk) {
      if (!active) void room.setMicrophoneEnabled(false, this.capture()).catch(() => undefined);
      return;
    }
    void room.setMicrophoneEnabled(false, this.capture()).catch(() => undefined);
    this.removePushToTalk = installPushToTalk(
      this.options.keyTarget ?? window,
      () => {
        room.setMicrophoneEnabled(true, this.capture()).catch((error: unknown) => {
          if (!this.disposed) this.setNotice(failureMessage(error, MICROPHONE_UNAVAILABLE));
        });
      },
      () => void room.setMicrophoneEnabled(false, this.capture()).catch(() => undefined),
    );
  }

  private removeKeys(): void {
    if (!this.removePushToTalk) return;
    this.removePushToTalk();
    this.removePushToTalk = null;
    void this.room?.setMicrophoneEnabled(false, this.capture()).catch(() => undefined);
  }

  private async switchInput(): Promise<void> {
    try {
      await this.room?.switchDevice('audioinput', this.preferences.inputDeviceId);
    } catch {
      if (!this.disposed) this.setNotice(INPUT_SWITCH_FAILED);
    }
  }

  private async switchOutput(): Promise<void> {
    if (this.preferences.outputDeviceId === 'default') return;
    try {
      await this.room?.switchDevice('audiooutput', this.preferences.outputDeviceId);
    } catch {
      if (!this.disposed) this.setNotice(OUTPUT_SWITCH_FAILED);
    }
  }

  private async applyNoiseSuppression(): Promise<void> {
    const track = this.room?.microphoneTrack();
    if (!track) return;
    const level = this.preferences.noiseSuppression;
    try {
      // The old gate goes first: while it is attached, the track's constraints
      // would reach the gate's output, which satisfies none of them.
      if (track.processorName() === NOISE_GATE_NAME) await track.stopProcessor();
      await track.applyConstraints({ echoCancellation: true, noiseSuppression: level > 0, autoGainControl: true });
      if (level > 0) await track.setProcessor(new NoiseGate(level));
    } catch {
      if (!this.disposed) this.setNotice(NOISE_FAILED);
    }
  }

  // --- room events -----------------------------------------------------------

  private onRoomEvent(event: MediaRoomEvent): void {
    if (this.disposed) return;
    switch (event.type) {
      case 'data':
        if (event.topic !== VOICE_STATE_TOPIC) return;
        if (!this.state.participants.some((participant) => participant.identity === event.identity)) return;
        {
          const deafened = parseVoiceState(event.payload);
          if (deafened === null) return;
          this.heardDeafened.set(event.identity, deafened);
        }
        this.reportStates();
        return;
      case 'local-published':
        this.sendVoiceState();
        void this.applyNoiseSuppression();
        this.refresh();
        return;
      case 'local-unpublished':
        this.sendVoiceState();
        // Whatever unpublished it (the stop button, the system's stop control,
        // a closed window), the share is over and the service hears so; after
        // the stop button this is the second announcement.
        if (event.source === 'screen_share') {
          this.update({ sharing: false });
          this.options.announceShare(false).catch(() => undefined);
        }
        this.refresh();
        return;
      case 'muted':
      case 'unmuted':
        this.sendVoiceState();
        this.refresh();
        return;
      case 'participants':
        this.refresh();
        this.options.reports.occupants(reportOccupants(this.state.participants, this.knownOccupants));
        return;
      case 'speakers':
      case 'quality':
      case 'streams':
        this.refresh();
        return;
    }
  }

  /** Reads participants, speakers and streams again and hands on what changed. */
  private refresh(): void {
    const room = this.room;
    if (!room) return;
    const participants = room.participants();
    const streams = room.screenShares();
    const key = streams.map((stream) => stream.trackId).join(' ');
    const live = new Set(streams.map((stream) => stream.trackId));
    const watched = new Set([...this.state.watched].filter((id) => live.has(id)));
    const expanded = this.state.expanded && live.has(this.state.expanded) ? this.state.expanded : null;
    this.update({ participants, streams, watched, expanded });
    this.options.reports.speaking(room.activeSpeakers());
    this.reportStates();
    this.applyVolumes();
    if (key !== this.streamKey) {
      this.streamKey = key;
      this.watchRequested();
    }
  }

  private reportStates(): void {
    const states = new Map<string, ParticipantVoiceState>();
    for (const participant of this.state.participants) {
      states.set(participant.identity, {
        microphoneEnabled: participant.microphoneEnabled,
        deafened: participant.isLocal ? this.flags.deafened : (this.heardDeafened.get(participant.identity) ?? false),
        screenSharing: participant.screenSharing,
      });
    }
    if (sameStates(states, this.reportedStates)) return;
    this.reportedStates = states;
    this.options.reports.states(states);
  }

  private sendVoiceState(): void {
    const room = this.room;
    if (!room || this.state.phase !== 'connected') return;
    const local = this.state.participants.find((participant) => participant.isLocal) ?? room.participants()[0];
    const payload = encodeVoiceState(this.flags.deafened, local?.microphoneEnabled ?? false);
    room.publishData(payload, VOICE_STATE_TOPIC).catch(() => undefined);
  }

  private applyVolumes(): void {
    const room = this.room;
    if (!room) return;
    const watchedSharers = new Set(
      this.state.streams.filter((stream) => this.state.watched.has(stream.trackId)).map((stream) => stream.identity),
    );
    const context = { deafened: this.flags.deafened, watchedSharers, mutedStreams: this.state.mutedStreams };
    for (const participant of this.state.participants) {
      if (participant.isLocal) continue;
      const volumes = playbackVolumes(participant.identity, context);
      room.setVolume(participant.identity, 'microphone', volumes.microphone);
      room.setVolume(participant.identity, 'screen_share_audio', volumes.screenShareAudio);
    }
  }

  // --- sharing and viewing ---------------------------------------------------

  private shareSteps(room: MediaRoom): ShareSteps {
    return {
      announce: (active) => this.options.announceShare(active),
      enable: (capture, publish) => room.setScreenShareEnabled(true, capture, publish),
      disable: () => room.setScreenShareEnabled(false),
      setContentHint: (hint) => room.setScreenShareContentHint(hint),
    };
  }

  async startShare(): Promise<void> {
    const room = this.room;
    if (!room || this.state.sharing || !this.state.grant?.screenShareAvailable) return;
    this.setNotice('');
    const failure = await startShare(this.shareSteps(room), this.state.quality, this.state.frameRate);
    if (this.disposed) return;
    if (failure !== null) this.setNotice(failure);
    else this.update({ sharing: true });
    this.refresh();
  }

  async stopShare(): Promise<void> {
    const room = this.room;
    if (!room) return;
    this.setNotice('');
    this.update({ sharing: false });
    await stopShare(this.shareSteps(room));
  }

  setQuality(quality: ShareQuality): void {
    this.update({ quality });
  }

  setFrameRate(frameRate: ShareFrameRate): void {
    this.update({ frameRate });
  }

  toggleWatched(trackId: string): void {
    const watched = new Set(this.state.watched);
    if (watched.has(trackId)) watched.delete(trackId);
    else watched.add(trackId);
    this.update({ watched });
    this.applyVolumes();
  }

  /** "Скрыть": the stream leaves the watched set and is no longer expanded. */
  hideStream(trackId: string): void {
    const watched = new Set(this.state.watched);
    watched.delete(trackId);
    this.update({ watched, expanded: null });
    this.applyVolumes();
  }

  toggleExpanded(trackId: string): void {
    this.update({ expanded: this.state.expanded === trackId ? null : trackId });
  }

  /** Escape: only while a stream is expanded, it collapses it and leaves full-window mode. */
  escape(): boolean {
    if (this.state.expanded === null) return false;
    this.update({ expanded: null, fullWindow: false });
    return true;
  }

  setFullWindow(fullWindow: boolean): void {
    this.update({ fullWindow });
  }

  toggleStreamMuted(identity: string): void {
    const mutedStreams = new Set(this.state.mutedStreams);
    if (mutedStreams.has(identity)) mutedStreams.delete(identity);
    else mutedStreams.add(identity);
    this.update({ mutedStreams });
    this.applyVolumes();
  }

  private watchRequested(): void {
    const requested = this.requested;
    if (!requested) return;
    const stream = this.state.streams.find((entry) => entry.identity === requested.identity);
    if (!stream || this.state.watched.has(stream.trackId)) return;
    this.update({ watched: new Set([...this.state.watched, stream.trackId]) });
    this.applyVolumes();
  }
}
