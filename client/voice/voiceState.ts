// The "voice-state" data message: how a participant tells the others whether it
// is deafened (receivers take the microphone from the tracks).
export const VOICE_STATE_TOPIC = 'voice-state';

export function encodeVoiceState(deafened: boolean, microphoneEnabled: boolean): Uint8Array {
  return new TextEncoder().encode(JSON.stringify({ type: VOICE_STATE_TOPIC, deafened, microphoneEnabled }));
}

/** The sender's deafened value, or null for anything unreadable or of another type. */
export function parseVoiceState(payload: Uint8Array): boolean | null {
  try {
    const value: unknown = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(payload));
    if (value === null || typeof value !== 'object') return null;
    const record = value as Record<string, unknown>;
    return record.type === VOICE_STATE_TOPIC ? Boolean(record.deafened) : null;
  } catch {
    return null;
  }
}
