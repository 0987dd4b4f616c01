import { api, ApiError } from '../core/api';
import { flushOutbox, type OutboxEntry } from '../core/offline';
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

export function postMessage(channelId: string, clientId: string, content: string, attachmentIds: readonly string[]): Promise<Message> {
  return api<Message>(`/channels/${encodeURIComponent(channelId)}/messages`, {
    method: 'POST',
    body: JSON.stringify({ clientId, content, attachmentIds }),
  });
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

export interface RefusedEntry {
  entry: OutboxEntry;
  error: ApiError;
}

export interface FlushOutcome {
  /** The messages the service created, in the order they were sent. */
  sent: Message[];
  /** Entries the service refused; they left the outbox. */
  refused: RefusedEntry[];
}

/**
 * Sends the whole outbox in order. An entry the service refuses leaves the
 * outbox (it would be refused for ever) and is reported; any other failure
 * keeps the entry for the next flush. The created messages are handed back so
 * the open timeline need not rely on the gateway's copy alone.
 */
export async function flushQueuedMessages(onSent?: (message: Message) => void): Promise<FlushOutcome> {
  const refused: RefusedEntry[] = [];
  const sent: Message[] = [];
  await flushOutbox(async (entry) => {
    try {
      const message = await postMessage(entry.channelId, entry.clientId, entry.content, []);
      if (message && typeof message === 'object') {
        sent.push(message);
        onSent?.(message);
      }
    } catch (error) {
      if (isRefusal(error)) {
        refused.push({ entry, error });
        return;
      }
      throw error;
    }
  });
  return { sent, refused };
}
