// The playback-volume rule: what each remote participant's microphone and
// screen-share audio play at.
export interface PlaybackVolumes {
  microphone: number;
  screenShareAudio: number;
}

export interface PlaybackContext {
  deafened: boolean;
  /** Identities of participants whose screen-share track the viewer watches. */
  watchedSharers: ReadonlySet<string>;
  /** Identities whose screen sound the viewer switched off. */
  mutedStreams: ReadonlySet<string>;
}

export function playbackVolumes(identity: string, context: PlaybackContext): PlaybackVolumes {
  if (context.deafened) return { microphone: 0, screenShareAudio: 0 };
  const audible = context.watchedSharers.has(identity) && !context.mutedStreams.has(identity);
  return { microphone: 1, screenShareAudio: audible ? 1 : 0 };
}
