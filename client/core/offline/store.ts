import { deleteDB, openDB, type DBSchema, type IDBPDatabase } from 'idb';
import type { Message } from '../protocol';

// The offline database: recent messages per channel, drafts, and the outbox
// of messages that could not be sent. Everything here can be lost without
// harm; the service holds the truth.
//
// Every entry belongs to one account: its key starts with "user:", the user's
// id and ":". Another account signed in on the same device never sees, sends
// or deletes it, and the owner finds it again at the next sign-in.

export const OFFLINE_DB_NAME = 'ostrel-offline-v1';
export const OFFLINE_DB_VERSION = 1;
export const OFFLINE_STORE = 'key-values';
/** How many of the newest messages of a channel are kept. */
export const CACHED_MESSAGES_LIMIT = 100;

/** A write refused because nothing could keep it. */
export class OfflineStoreError extends Error {
  override name = 'OfflineStoreError';
}

const userPrefix = (userId: string) => `user:${userId}:`;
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

// --- whose data --------------------------------------------------------------

// Only the session changes the owner (`setOfflineUser`), when the signed-in
// user changes. An operation works on behalf of the owner at the moment it was
// called; the generation grows with every change of owner and every deletion,
// so a write that was still on its way then is dropped instead of writing into
// the data of an account that has left.
interface Scope {
  userId: string;
  generation: number;
}
let ownerId: string | null = null;
let generation = 0;

/** Makes `userId` (or nobody) the owner of what the store reads and writes from now on. */
export function setOfflineUser(userId: string | null): void {
  if (userId === ownerId) return;
  ownerId = userId;
  generation += 1;
}

/** The account whose data the store reads and writes, if any. */
export function offlineUser(): string | null {
  return ownerId;
}

function currentScope(): Scope | null {
  return ownerId === null ? null : { userId: ownerId, generation };
}

const isCurrent = (scope: Scope) => scope.generation === generation;

function hasDatabase(): boolean {
  return typeof indexedDB !== 'undefined' && indexedDB !== null;
}

// One connection serves every operation; opening one per operation cost
// several milliseconds a write. It gives way at once to anyone who deletes or
// upgrades the database (recovery, another window), is closed at sign-out,
// and the next operation opens a new one.
interface Connection {
  factory: IDBFactory;
  db: Promise<OfflineDb>;
  /**
   * The page of messages last written per key (with the generation) over this
   * connection, so an unchanged page is not written again; a new connection
   * (after a deletion elsewhere) starts without.
   */
  cachedPages: Map<string, string>;
}
let connection: Connection | null = null;

function open(factory: IDBFactory): Promise<OfflineDb> {
  const forget = () => {
    if (connection?.factory === factory) connection = null;
  };
  let refused = false;
  const fail = (reason: unknown): never => {
    refused = true;
    forget();
    const cause = reason instanceof Error ? reason.message : String(reason);
    throw new OfflineStoreError(`The offline database could not be opened: ${cause}`);
  };
  const opening = new Promise<OfflineDb>((resolve, reject) => {
    openDB<OfflineSchema>(OFFLINE_DB_NAME, OFFLINE_DB_VERSION, {
      upgrade(db) {
        if (!db.objectStoreNames.contains(OFFLINE_STORE)) db.createObjectStore(OFFLINE_STORE);
      },
      blocked() {
        // An older version is held open elsewhere: say so now rather than wait on it.
        reject(new Error('another window holds an older version open'));
      },
      blocking(_current, _blocked, event) {
        // Someone wants to delete or upgrade the database: let them.
        forget();
        (event.target as IDBDatabase).close();
      },
      terminated: forget,
    }).then((db) => {
      if (refused) db.close();
      else resolve(db);
    }, reject);
  });
  return opening.catch(fail);
}

/** The open connection, opened now when there is none. */
function database(): Promise<OfflineDb> {
  const factory = indexedDB;
  if (connection?.factory !== factory) connection = { factory, db: open(factory), cachedPages: new Map() };
  return connection.db;
}

/** Closes the connection (sign-out, deletion); the next operation opens a new one. */
function closeConnection(): void {
  const closing = connection;
  connection = null;
  void closing?.db.then((db) => db.close(), () => undefined);
}

async function withDatabase<T>(work: (db: OfflineDb) => Promise<T>): Promise<T> {
  const db = await database();
  try {
    return await work(db);
  } catch (error) {
    // The connection closed under this operation (a deletion from elsewhere):
    // its transaction never ran, so it runs once more on a new connection.
    if (!(error instanceof DOMException && error.name === 'InvalidStateError')) throw error;
    return work(await database());
  }
}

/** A read on behalf of an owner (the current one by default); nothing when there is none or no database. */
async function readValue(key: string, scope: Scope | null = currentScope()): Promise<unknown> {
  if (!scope || !isCurrent(scope) || !hasDatabase()) return undefined;
  return withDatabase(async (db) => {
    const tx = db.transaction(OFFLINE_STORE, 'readonly');
    const [value] = await Promise.all([tx.store.get(userPrefix(scope.userId) + key), tx.done]);
    return value;
  });
}

function writableScope(scope: Scope | null): Scope {
  if (!hasDatabase()) throw new OfflineStoreError('The offline database is not available');
  if (!scope || !isCurrent(scope)) throw new OfflineStoreError('No signed-in account owns the offline data');
  return scope;
}

/**
 * Reads one value and writes what `change` makes of it, in one transaction.
 * Rejects (and writes nothing) where there is no database, no owner, or the
 * owner changed since the call: the caller must know its data was not kept.
 */
async function updateValue<T>(scope: Scope | null, key: string, change: (value: unknown) => { value: unknown; result: T }): Promise<T> {
  writableScope(scope);
  return withDatabase(async (db) => {
    // Checked again once the database is open, right before the transaction
    // is created: a deletion asked for meanwhile is ordered before it.
    const owner = writableScope(scope);
    const tx = db.transaction(OFFLINE_STORE, 'readwrite');
    const fullKey = userPrefix(owner.userId) + key;
    const { value, result } = change(await tx.store.get(fullKey));
    await Promise.all([tx.store.put(value, fullKey), tx.done]);
    return result;
  });
}

async function writeValue(key: string, value: unknown): Promise<void> {
  await updateValue(currentScope(), key, () => ({ value, result: undefined }));
}

/**
 * Stores the newest messages of a channel (in timeline order). A page equal to
 * the one this connection last wrote there is not written again: opening a
 * channel whose history has not changed costs no write.
 */
export async function cacheMessages(channelId: string, messages: readonly Message[]): Promise<void> {
  const scope = writableScope(currentScope());
  const page = messages.slice(-CACHED_MESSAGES_LIMIT);
  const text = JSON.stringify(page);
  const pageKey = `${scope.generation}:${userPrefix(scope.userId)}${messagesKey(channelId)}`;
  const written = connection?.factory === indexedDB ? connection.cachedPages : null;
  if (written?.get(pageKey) === text) return;
  written?.delete(pageKey);
  await updateValue(scope, messagesKey(channelId), () => ({ value: page, result: undefined }));
  // kept only where nothing else changed this page meanwhile (see `forgetCachedPage`)
  if (connection?.factory === indexedDB && isCurrent(scope) && !touched.has(pageKey)) connection.cachedPages.set(pageKey, text);
  touched.delete(pageKey);
}

// Pages changed entry by entry while a whole page was being written.
const touched = new Set<string>();

/** The page of a channel is changed by other means: the next `cacheMessages` writes it whatever it holds. */
function forgetCachedPage(channelId: string): void {
  const scope = currentScope();
  if (!scope) return;
  const pageKey = `${scope.generation}:${userPrefix(scope.userId)}${messagesKey(channelId)}`;
  connection?.cachedPages.delete(pageKey);
  touched.add(pageKey);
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

/**
 * Puts a text back before a channel's draft (a message that could not be sent
 * goes back to its author); answers the new draft.
 */
export function prependToDraft(channelId: string, text: string): Promise<string> {
  return updateValue(currentScope(), draftKey(channelId), (value) => {
    const draft = typeof value === 'string' ? value : '';
    const next = draft === '' ? text : `${text}\n${draft}`;
    return { value: next, result: next };
  });
}

/** Adds one entry (a message waiting in the outbox) to the end of a channel's cached messages. */
export function addCachedEntry(channelId: string, entry: Message): Promise<void> {
  forgetCachedPage(channelId);
  return updateValue(currentScope(), messagesKey(channelId), (value) => {
    const cached = Array.isArray(value) ? (value as Message[]) : [];
    if (cached.some((known) => known.clientId === entry.clientId)) return { value: cached, result: undefined };
    return { value: [...cached, entry].slice(-CACHED_MESSAGES_LIMIT), result: undefined };
  });
}

/** Takes one entry, by client id, out of a channel's cached messages. */
export function dropCachedEntry(channelId: string, clientId: string): Promise<void> {
  forgetCachedPage(channelId);
  return updateValue(currentScope(), messagesKey(channelId), (value) => ({
    value: Array.isArray(value) ? (value as Message[]).filter((entry) => entry.clientId !== clientId) : value,
    result: undefined,
  }));
}

// --- the outbox -----------------------------------------------------------

// Both queueing and flushing read and rewrite the whole outbox. Every
// read-modify-write runs on this chain, one after another, and so do the
// count and the deletion at sign-out; flushes also run one after another, so
// no entry is sent by two flushes at once. Sending itself happens outside the
// outbox chain, so a send operation may queue.
let outboxChain: Promise<unknown> = Promise.resolve();
let flushChain: Promise<unknown> = Promise.resolve();

function serialise<T>(chain: 'outbox' | 'flush', step: () => Promise<T>): Promise<T> {
  const previous = chain === 'outbox' ? outboxChain : flushChain;
  const run = previous.then(step, step);
  const settled = run.catch(() => undefined);
  if (chain === 'outbox') outboxChain = settled;
  else flushChain = settled;
  return run;
}

const asOutbox = (value: unknown): OutboxEntry[] => (Array.isArray(value) ? (value as OutboxEntry[]) : []);

/**
 * Appends an entry to the outbox unless one with the same `clientId` is there.
 * Rejects when the entry could not be kept (no database, nobody signed in).
 */
export function queueMessage(entry: OutboxEntry): Promise<void> {
  const scope = currentScope();
  return serialise('outbox', () =>
    updateValue(scope, OUTBOX_KEY, (value) => {
      const outbox = asOutbox(value);
      if (outbox.some((queued) => queued.clientId === entry.clientId)) return { value: outbox, result: undefined };
      const kept: OutboxEntry = {
        channelId: entry.channelId,
        clientId: entry.clientId,
        content: entry.content,
        createdAt: entry.createdAt,
      };
      return { value: [...outbox, kept], result: undefined };
    }),
  );
}

/** Whether the signed-in account's outbox holds a message for the channel. */
export function hasQueuedIn(channelId: string): Promise<boolean> {
  const scope = currentScope();
  return serialise('outbox', async () => {
    if (!scope || !isCurrent(scope) || !hasDatabase()) return false;
    return asOutbox(await readValue(OUTBOX_KEY, scope)).some((entry) => entry.channelId === channelId);
  });
}

/**
 * Sends every queued entry of the signed-in account in order, one at a time,
 * and keeps only those whose send failed (the send operation rejected). After
 * a failure the rest of that channel waits too, so a channel's messages never
 * overtake one another. Entries queued while the flush runs stay for the next
 * flush. When the account changes during a flush, it stops: nothing of one
 * account is ever sent while another is signed in.
 */
export function flushOutbox(send: (entry: OutboxEntry) => Promise<unknown>): Promise<void> {
  const scope = currentScope();
  return serialise('flush', async () => {
    if (!scope || !isCurrent(scope) || !hasDatabase()) return;
    const pending = asOutbox(await serialise('outbox', () => readValue(OUTBOX_KEY, scope)));
    const sent = new Set<string>();
    const held = new Set<string>();
    for (const entry of pending) {
      if (!isCurrent(scope)) break;
      if (held.has(entry.channelId)) continue;
      try {
        await send(entry);
        sent.add(entry.clientId);
      } catch {
        // kept for the next flush, with the rest of its channel; there is no retry limit
        held.add(entry.channelId);
      }
    }
    if (sent.size === 0 || !isCurrent(scope)) return;
    await serialise('outbox', () =>
      updateValue(scope, OUTBOX_KEY, (value) => ({
        value: asOutbox(value).filter((entry) => !sent.has(entry.clientId)),
        result: undefined,
      })),
    ).catch(() => undefined); // the account left meanwhile: its data is not touched
  });
}

/** Lists the unsent messages of one account, or of every account on the device when `userId` is null. */
export function readUnsent(userId: string | null): Promise<OutboxEntry[]> {
  return serialise('outbox', async () => {
    if (!hasDatabase()) return [];
    return withDatabase(async (db) => {
      const tx = db.transaction(OFFLINE_STORE, 'readonly');
      const [keys, values] = await Promise.all([tx.store.getAllKeys(), tx.store.getAll(), tx.done]);
      const unsent: OutboxEntry[] = [];
      keys.forEach((key, index) => {
        const owner = /^user:([^:]+):outbox$/.exec(key)?.[1];
        if (owner !== undefined && (userId === null || owner === userId)) unsent.push(...asOutbox(values[index]));
      });
      return unsent;
    });
  });
}

/**
 * Deletes one account's data (sign-out). With `keepUnsent` its outbox stays,
 * to be sent at its next sign-in. Runs on the outbox chain and ends every
 * write of that account still on its way, so none of them brings deleted
 * data back.
 */
export function clearOfflineData(userId: string, { keepUnsent = false } = {}): Promise<void> {
  if (ownerId === userId) setOfflineUser(null);
  return serialise('outbox', async () => {
    if (!hasDatabase()) return;
    await withDatabase(async (db) => {
      const tx = db.transaction(OFFLINE_STORE, 'readwrite');
      const prefix = userPrefix(userId);
      const keys = await tx.store.getAllKeys(IDBKeyRange.bound(prefix, `${prefix}\uffff`));
      const doomed = keys.filter((key) => !(keepUnsent && key === prefix + OUTBOX_KEY));
      await Promise.all([...doomed.map((key) => tx.store.delete(key)), tx.done]);
    });
    if (ownerId === null) closeConnection();
  });
}

/** Deletes the whole offline database, every account's data with it. */
export async function deleteOfflineDatabase(): Promise<void> {
  generation += 1;
  closeConnection();
  if (!hasDatabase()) return;
  await deleteDB(OFFLINE_DB_NAME);
}
