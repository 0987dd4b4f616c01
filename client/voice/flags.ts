// The workspace's two voice flags, kept for the life of the page: the
// microphone and deafened. Each toggle returns both, because each one may
// change the other.
export interface VoiceFlags {
  microphone: boolean;
  deafened: boolean;
}

export const INITIAL_FLAGS: VoiceFlags = { microphone: false, deafened: false };

/** Turning the microphone on also undeafens; turning it off touches nothing else. */
export function toggleMicrophone(flags: VoiceFlags): VoiceFlags {
  return flags.microphone ? { ...flags, microphone: false } : { microphone: true, deafened: false };
}

/** Deafening also turns the microphone off; undeafening leaves it off. */
export function toggleDeafened(flags: VoiceFlags): VoiceFlags {
  return flags.deafened ? { ...flags, deafened: false } : { microphone: false, deafened: true };
}
