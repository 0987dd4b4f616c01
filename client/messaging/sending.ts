import { api, ApiError } from '../core/api';
import type { Message, User } from '../core/protocol';
import { PENDING_SEQUENCE, type TimelineEntry } from './timeline';

/** The stand-in author of the user's own pending entries. */
export const PENDING_AUTHOR: User = {
  id: 'me',
  handle: 'me',
  displayName: 'Вы',
  bio: null,
  avatarAssetId: null,
  avatarUrl: null,
  statusText: null,
  presence: 'ONLINE',
};

export function makePendingEntry(channelId: string, clientId: string, content: string, now = new Date()): TimelineEntry {
  return {
    id: clientId,
    clientId,
    channelId,
    sequence: PENDING_SEQUENCE,
    content,
    kind: 'USER',
    author: PENDING_AUTHOR,
    replyToId: null,
    version: 1,
    editedAt: null,
    deletedAt: null,
    createdAt: now.toISOString(),
    attachments: [],
    reactions: [],
    pending: true,
  };
}

/** A random version-4 UUID. */
export function newClientId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/**
 * Posts a message. `renewOnUnauthorized` false passes a 401 to the caller
 * instead of renewing the token: the outbox sends only with the token of the
 * session that is current, never one renewed for whoever signed in meanwhile.
 */
export function postMessage(
  channelId: string,
  clientId: string,
  content: string,
  attachmentIds: readonly string[],
  renewOnUnauthorized = true,
): Promise<Message> {
  return api<Message>(
    `/channels/${encodeURIComponent(channelId)}/messages`,
    { method: 'POST', body: JSON.stringify({ clientId, content, attachmentIds }) },
    renewOnUnauthorized,
  );
}

/**
 * True when the service answered and refused the message itself: sending it
 * again cannot help. Sign-in trouble (401), time-outs (408) and rate limits
 * (429) can pass, so they count as failures to reach the service.
 */
export function isRefusal(error: unknown): error is ApiError {
  return (
    error instanceof ApiError &&
    error.status >= 400 &&
    error.status < 500 &&
    error.status !== 401 &&
    error.status !== 408 &&
    error.status !== 429
  );
}
