import { deleteDB, openDB, type DBSchema, type IDBPDatabase } from 'idb';
import type { Message } from '../protocol';

// The offline database: recent messages per channel, drafts, and the outbox
// of messages that could not be sent. Everything here can be lost without
// harm; the service holds the truth. Each operation opens its own
// connection, runs one transaction and closes the connection again, so a
// deletion (sign-out, recovery) is never held up by an idle connection.

export const OFFLINE_DB_NAME = 'ostrel-offline-v1';
export const OFFLINE_DB_VERSION = 1;
export const OFFLINE_STORE = 'key-values';
/** How many of the newest messages of a channel are kept. */
export const CACHED_MESSAGES_LIMIT = 100;

const OUTBOX_KEY = 'outbox';
const messagesKey = (channelId: string) => `messages:${channelId}`;
const draftKey = (channelId: string) => `draft:${channelId}`;

/** A message waiting to be sent again. */
export interface OutboxEntry {
  channelId: string;
  clientId: string;
  content: string;
  createdAt: string;
}

interface OfflineSchema extends DBSchema {
  'key-values': { key: string; value: unknown };
}

type OfflineDb = IDBPDatabase<OfflineSchema>;

function hasDatabase(): boolean {
  return typeof indexedDB !== 'undefined' && indexedDB !== null;
}

function open(): Promise<OfflineDb> {
  return openDB<OfflineSchema>(OFFLINE_DB_NAME, OFFLINE_DB_VERSION, {
    upgrade(db) {
      if (!db.objectStoreNames.contains(OFFLINE_STORE)) db.createObjectStore(OFFLINE_STORE);
    },
    blocking(_current, _blocked, event) {
      // Someone wants to delete or upgrade the database: let them.
      (event.target as IDBDatabase).close();
    },
  });
}

async function readValue(key: string): Promise<unknown> {
  if (!hasDatabase()) return undefined;
  const db = await open();
  try {
    const tx = db.transaction(OFFLINE_STORE, 'readonly');
    const [value] = await Promise.all([tx.store.get(key), tx.done]);
    return value;
  } finally {
    db.close();
  }
}

async function writeValue(key: string, value: unknown): Promise<void> {
  if (!hasDatabase()) return;
  const db = await open();
  try {
    const tx = db.transaction(OFFLINE_STORE, 'readwrite');
    await Promise.all([tx.store.put(value, key), tx.done]);
  } finally {
    db.close();
  }
}

/** Stores the newest messages of a channel (in timeline order). */
export async function cacheMessages(channelId: string, messages: readonly Message[]): Promise<void> {
  await writeValue(messagesKey(channelId), messages.slice(-CACHED_MESSAGES_LIMIT));
}

/** The cached messages of a channel, or nothing when none were cached. */
export async function readCachedMessages(channelId: string): Promise<Message[] | undefined> {
  const value = await readValue(messagesKey(channelId));
  return Array.isArray(value) ? (value as Message[]) : undefined;
}

export async function saveDraft(channelId: string, text: string): Promise<void> {
  await writeValue(draftKey(channelId), text);
}

/** The draft of a channel; the empty text when there is none. */
export async function readDraft(channelId: string): Promise<string> {
  const value = await readValue(draftKey(channelId));
  return typeof value === 'string' ? value : '';
}

// --- the outbox -----------------------------------------------------------

// Both queueing and flushing read and rewrite the whole outbox. Every
// read-modify-write runs on this chain, one after another; flushes also run
// one after another, so no entry is sent by two flushes at once. Sending
// itself happens outside the outbox chain, so a send operation may queue.
let outboxChain: Promise<unknown> = Promise.resolve();
let flushChain: Promise<unknown> = Promise.resolve();
// Bumped when the database is deleted, so a flush that was sending at the
// moment of sign-out does not bring the old outbox back.
let generation = 0;

function serialise<T>(chain: 'outbox' | 'flush', step: () => Promise<T>): Promise<T> {
  const previous = chain === 'outbox' ? outboxChain : flushChain;
  const run = previous.then(step, step);
  const settled = run.catch(() => undefined);
  if (chain === 'outbox') outboxChain = settled;
  else flushChain = settled;
  return run;
}

async function readOutbox(): Promise<OutboxEntry[]> {
  const value = await readValue(OUTBOX_KEY);
  return Array.isArray(value) ? (value as OutboxEntry[]) : [];
}

/** Appends an entry to the outbox unless one with the same `clientId` is there. */
export function queueMessage(entry: OutboxEntry): Promise<void> {
  return serialise('outbox', async () => {
    const outbox = await readOutbox();
    if (outbox.some((queued) => queued.clientId === entry.clientId)) return;
    outbox.push({
      channelId: entry.channelId,
      clientId: entry.clientId,
      content: entry.content,
      createdAt: entry.createdAt,
    });
    await writeValue(OUTBOX_KEY, outbox);
  });
}

/**
 * Sends every queued entry in order, one at a time, and keeps only those whose
 * send failed (the send operation rejected). Entries queued while the flush
 * runs stay for the next flush.
 */
export function flushOutbox(send: (entry: OutboxEntry) => Promise<unknown>): Promise<void> {
  return serialise('flush', async () => {
    const startedIn = generation;
    const pending = await serialise('outbox', readOutbox);
    if (pending.length === 0) return;
    const sent = new Set<string>();
    for (const entry of pending) {
      try {
        await send(entry);
        sent.add(entry.clientId);
      } catch {
        // kept for the next flush; there is no retry limit
      }
    }
    if (sent.size === 0) return;
    await serialise('outbox', async () => {
      if (generation !== startedIn) return;
      const current = await readOutbox();
      await writeValue(
        OUTBOX_KEY,
        current.filter((entry) => !sent.has(entry.clientId)),
      );
    });
  });
}

/** Deletes the whole offline database. */
export async function clearOfflineData(): Promise<void> {
  generation += 1;
  if (!hasDatabase()) return;
  await deleteDB(OFFLINE_DB_NAME);
}
