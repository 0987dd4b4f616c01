// The media grant of a room and the screen-share announcement, both requests
// under the room path.
import { api } from '../core/api';
import { INVALID_ANSWER } from '../workspace/records';
import { roomPath, type VoiceSession } from './session';

export interface MediaGrant {
  url: string;
  token: string;
  /** False: the microphone is never published in this room. */
  canSpeak: boolean;
  /** False: the screen-share button is disabled. */
  screenShareAvailable: boolean;
}

export function readMediaGrant(value: unknown): MediaGrant {
  const record = (value ?? {}) as Record<string, unknown>;
  const { url, token, canSpeak, screenShareAvailable } = record;
  if (
    typeof url !== 'string' ||
    typeof token !== 'string' ||
    typeof canSpeak !== 'boolean' ||
    typeof screenShareAvailable !== 'boolean'
  ) {
    throw new Error(INVALID_ANSWER);
  }
  return { url, token, canSpeak, screenShareAvailable };
}

export async function requestMediaGrant(session: Pick<VoiceSession, 'channelId' | 'callId'>): Promise<MediaGrant> {
  return readMediaGrant(await api(`${roomPath(session)}/media-token`, { method: 'POST' }));
}

/** Tells the service that the own screen share starts or stops; the answer is not read. */
export async function announceScreenShare(
  session: Pick<VoiceSession, 'channelId' | 'callId'>,
  active: boolean,
): Promise<void> {
  await api(`${roomPath(session)}/screen-share`, { method: 'POST', body: JSON.stringify({ active }) });
}
