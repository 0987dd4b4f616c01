import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Message } from '../protocol';
import {
  cacheMessages,
  clearOfflineData,
  deleteOfflineDatabase,
  flushOutbox,
  hasQueuedIn,
  OFFLINE_DB_NAME,
  offlineUser,
  OfflineStoreError,
  queueMessage,
  readCachedMessages,
  readDraft,
  readUnsent,
  saveDraft,
  setOfflineUser,
  type OutboxEntry,
} from './store';

const CHANNEL = '0b7a3c52-6a8e-4f0e-9d8e-2a3d4b5c6d7e';
const ANNA = 'a0000000-0000-4000-8000-00000000000a';
const BORIS = 'b0000000-0000-4000-8000-00000000000b';

function entry(n: number, channelId = CHANNEL): OutboxEntry {
  return {
    channelId,
    clientId: `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`,
    content: `message ${n}`,
    createdAt: '2026-12-15T10:00:00.000Z',
  };
}

function message(sequence: number): Message {
  return { id: `m${sequence}`, channelId: CHANNEL, sequence, content: `text ${sequence}` } as unknown as Message;
}

async function outbox(): Promise<string[]> {
  const owner = offlineUser();
  return owner === null ? [] : (await readUnsent(owner)).map((queued) => queued.content);
}

function deferred() {
  let resolve!: () => void;
  let reject!: (error: Error) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const originalIndexedDb = globalThis.indexedDB;

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
  setOfflineUser(ANNA);
});

afterEach(() => {
  globalThis.indexedDB = originalIndexedDb;
  setOfflineUser(null);
});

describe('message cache and drafts', () => {
  it('keeps the newest 100 messages in timeline order', async () => {
    await cacheMessages(CHANNEL, Array.from({ length: 130 }, (_, i) => message(i + 1)));
    const cached = await readCachedMessages(CHANNEL);
    expect(cached).toHaveLength(100);
    expect(cached![0]!.sequence).toBe(31);
    expect(cached![99]!.sequence).toBe(130);
    expect(await readCachedMessages('another-channel')).toBeUndefined();
  });

  it('skips rewriting a page of messages that has not changed', async () => {
    const puts = vi.spyOn(IDBObjectStore.prototype, 'put');
    const page = [message(1), message(2)];
    await cacheMessages(CHANNEL, page);
    await cacheMessages(CHANNEL, page.map((known) => ({ ...known })));
    expect(puts).toHaveBeenCalledTimes(1);
    await cacheMessages(CHANNEL, [message(1), { ...message(2), content: 'правка' }]);
    expect(puts).toHaveBeenCalledTimes(2);
    // the page is written again wherever it may have changed since: another account, a deletion
    setOfflineUser(BORIS);
    await cacheMessages(CHANNEL, page);
    await clearOfflineData(BORIS);
    setOfflineUser(BORIS);
    await cacheMessages(CHANNEL, page);
    expect(puts).toHaveBeenCalledTimes(4);
    expect(await readCachedMessages(CHANNEL)).toEqual(page);
    puts.mockRestore();
  });

  it('stores drafts per channel; a missing draft is the empty text', async () => {
    expect(await readDraft(CHANNEL)).toBe('');
    await saveDraft(CHANNEL, 'привет');
    await saveDraft('other', 'x');
    expect(await readDraft(CHANNEL)).toBe('привет');
    await saveDraft(CHANNEL, '');
    expect(await readDraft(CHANNEL)).toBe('');
    expect(await readDraft('other')).toBe('x');
  });

  it('opens one connection for many operations, and gives way to a deletion from elsewhere', async () => {
    const opens = vi.spyOn(indexedDB, 'open');
    await saveDraft(CHANNEL, 'a');
    await cacheMessages(CHANNEL, [message(1)]);
    await queueMessage(entry(1));
    expect(await readDraft(CHANNEL)).toBe('a');
    expect(await readCachedMessages(CHANNEL)).toHaveLength(1);
    expect(opens).toHaveBeenCalledTimes(1);

    // another window (or the recovery page) deletes the database: the open connection closes for it
    await new Promise<void>((resolve, reject) => {
      const request = indexedDB.deleteDatabase(OFFLINE_DB_NAME);
      request.onsuccess = () => resolve();
      request.onblocked = () => reject(new Error('the deletion was blocked'));
      request.onerror = () => reject(request.error);
    });
    // and the next operation opens a new one
    expect(await readDraft(CHANNEL)).toBe('');
    await saveDraft(CHANNEL, 'b');
    expect(await readDraft(CHANNEL)).toBe('b');
    expect(opens).toHaveBeenCalledTimes(2);
  });

  it('a database that cannot be opened refuses writes with a clear error, and the next operation tries again', async () => {
    // a newer version of the database (left by a newer interface) cannot be opened at ours
    await new Promise<void>((resolve) => {
      const request = indexedDB.open(OFFLINE_DB_NAME, 2);
      request.onsuccess = () => {
        request.result.close();
        resolve();
      };
    });
    await expect(saveDraft(CHANNEL, 'x')).rejects.toThrow(/^The offline database could not be opened: /);
    await expect(saveDraft(CHANNEL, 'x')).rejects.toBeInstanceOf(OfflineStoreError);
    await expect(queueMessage(entry(1))).rejects.toBeInstanceOf(OfflineStoreError);
    await deleteOfflineDatabase();
    await queueMessage(entry(1));
    expect(await outbox()).toEqual(['message 1']);
  });

  it('creates the database with its one store, and a connection kept open does not hold up a deletion', async () => {
    await saveDraft(CHANNEL, 'a');
    const db = await new Promise<IDBDatabase>((resolve, reject) => {
      const request = indexedDB.open(OFFLINE_DB_NAME);
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    expect(db.version).toBe(1);
    expect([...db.objectStoreNames]).toEqual(['key-values']);
    const keys = await new Promise<IDBValidKey[]>((resolve) => {
      const request = db.transaction('key-values').objectStore('key-values').getAllKeys();
      request.onsuccess = () => resolve(request.result);
    });
    expect(keys).toEqual([`user:${ANNA}:draft:${CHANNEL}`]);
    db.close();
    await deleteOfflineDatabase();
    expect(await indexedDB.databases()).toEqual([]);
  });

  it.each([
    ['the platform has no database', () => {
      // @ts-expect-error the platform without a database
      globalThis.indexedDB = undefined;
    }],
    ['nobody is signed in', () => setOfflineUser(null)],
  ])('reads nothing and refuses every write when %s', async (_case, takeAway) => {
    takeAway();
    await expect(saveDraft(CHANNEL, 'x')).rejects.toBeInstanceOf(OfflineStoreError);
    await expect(cacheMessages(CHANNEL, [message(1)])).rejects.toBeInstanceOf(OfflineStoreError);
    await expect(queueMessage(entry(1))).rejects.toBeInstanceOf(OfflineStoreError);
    expect(await readDraft(CHANNEL)).toBe('');
    expect(await readCachedMessages(CHANNEL)).toBeUndefined();
    const send = vi.fn(async () => {});
    await flushOutbox(send);
    expect(send).not.toHaveBeenCalled();
  });
});

describe('one account per set of data', () => {
  it('another account never sees, sends or deletes the first one\'s data, which is sent at its next sign-in', async () => {
    await saveDraft(CHANNEL, 'черновик Анны');
    await cacheMessages(CHANNEL, [message(1)]);
    await queueMessage(entry(1));

    // Anna's session ends without a sign-out; Boris signs in on the same device.
    setOfflineUser(BORIS);
    expect(await readDraft(CHANNEL)).toBe('');
    expect(await readCachedMessages(CHANNEL)).toBeUndefined();
    const sentByBoris = vi.fn(async () => {});
    await flushOutbox(sentByBoris);
    expect(sentByBoris).not.toHaveBeenCalled();
    await queueMessage(entry(2));
    await clearOfflineData(BORIS);

    setOfflineUser(ANNA);
    expect(await readDraft(CHANNEL)).toBe('черновик Анны');
    expect(await readCachedMessages(CHANNEL)).toHaveLength(1);
    expect(await outbox()).toEqual(['message 1']);
  });

  it('stops a flush when the account changes, keeping what it did not send', async () => {
    await queueMessage(entry(1));
    await queueMessage(entry(2));
    const sends: string[] = [];
    await flushOutbox(async (queued) => {
      sends.push(queued.content);
      setOfflineUser(BORIS);
    });
    expect(sends).toEqual(['message 1']);
    setOfflineUser(ANNA);
    expect(await outbox()).toEqual(['message 1', 'message 2']);
  });

  it('counts unsent messages per account and of the whole device', async () => {
    await queueMessage(entry(1));
    setOfflineUser(BORIS);
    await queueMessage(entry(2));
    await queueMessage(entry(3));
    expect((await readUnsent(ANNA)).map((queued) => queued.content)).toEqual(['message 1']);
    expect(await readUnsent(BORIS)).toHaveLength(2);
    expect(await readUnsent(null)).toHaveLength(3);
  });

  it('signing out deletes the account\'s data, or all of it but the outbox when asked to keep it', async () => {
    await saveDraft(CHANNEL, 'x');
    await queueMessage(entry(1));
    await clearOfflineData(ANNA, { keepUnsent: true });
    setOfflineUser(ANNA);
    expect(await readDraft(CHANNEL)).toBe('');
    expect(await outbox()).toEqual(['message 1']);
    await clearOfflineData(ANNA);
    setOfflineUser(ANNA);
    expect(await readUnsent(ANNA)).toEqual([]);
  });

  it('a write overlapping the sign-out\'s deletion brings nothing back', async () => {
    await queueMessage(entry(1));
    await saveDraft(CHANNEL, 'старый черновик');
    // Both start before the deletion and finish after it.
    const queued = queueMessage(entry(2));
    const draft = saveDraft(CHANNEL, 'новый черновик');
    const cleared = clearOfflineData(ANNA);
    const outcomes = await Promise.allSettled([queued, draft, cleared]);
    expect(outcomes[2]!.status).toBe('fulfilled');
    // Whatever did not get in before the deletion was refused, never kept silently.
    setOfflineUser(ANNA);
    expect(await readUnsent(ANNA)).toEqual([]);
    expect(await readDraft(CHANNEL)).toBe('');
    expect(outcomes[1]!.status).toBe('rejected');
  });
});

describe('outbox', () => {
  it('queues an entry once per clientId', async () => {
    await queueMessage(entry(1));
    await queueMessage({ ...entry(1), content: 'changed' });
    await queueMessage(entry(2));
    expect(await outbox()).toEqual(['message 1', 'message 2']);
  });

  const OTHER = '1c8b4d63-7b9f-4a1f-8e9f-3b4c5d6e7f80';
  it.each([
    ['every send fails', [false], [CHANNEL, CHANNEL, OTHER], ['message 1', 'message 3'], ['message 1', 'message 2', 'message 3']],
    ['every send succeeds', [true, true, true], [CHANNEL, CHANNEL, CHANNEL], ['message 1', 'message 2', 'message 3'], []],
    // the rest of a channel waits behind its failed entry; other channels go on
    ['the middle send fails', [true, false], [CHANNEL, CHANNEL, CHANNEL], ['message 1', 'message 2'], ['message 2', 'message 3']],
    ['one channel fails', [false, true], [CHANNEL, OTHER, CHANNEL], ['message 1', 'message 2'], ['message 1', 'message 3']],
  ])('flushes in order and keeps the failed entries when %s', async (_name, outcomes, channels, sent, left) => {
    for (const n of [1, 2, 3]) await queueMessage(entry(n, channels[n - 1]));
    const order: string[] = [];
    await flushOutbox(async (queued) => {
      order.push(queued.content);
      if (!outcomes[order.length - 1]) throw new Error('send failed');
    });
    expect(order).toEqual(sent);
    expect(await outbox()).toEqual(left);
    expect(await hasQueuedIn(CHANNEL)).toBe(left.some((text) => channels[Number(text.slice(-1)) - 1] === CHANNEL));
  });

  it('keeps an entry queued while a flush is sending, and never sends an entry twice', async () => {
    await queueMessage(entry(1));
    await queueMessage(entry(2));
    const gate = deferred();
    const sends: string[] = [];
    const send = async (queued: OutboxEntry) => {
      sends.push(queued.content);
      if (queued.content === 'message 1') await gate.promise;
    };
    const firstFlush = flushOutbox(send);
    await vi.waitFor(() => expect(sends).toEqual(['message 1']));
    // while the first flush waits on its send: another connect flushes, and
    // the composer queues a new message
    const secondFlush = flushOutbox(send);
    const queued = queueMessage(entry(3));
    await queued; // queueing does not wait for the sends
    gate.resolve();
    await Promise.all([firstFlush, secondFlush]);
    expect(sends).toEqual(['message 1', 'message 2', 'message 3']);
    expect(await outbox()).toEqual([]);
  });

  it('survives an entry queued during the flush when the flush fails everything', async () => {
    await queueMessage(entry(1));
    const flush = flushOutbox(async () => {
      await queueMessage(entry(9)); // a send operation may queue without deadlock
      throw new Error('offline');
    });
    await flush;
    expect(await outbox()).toEqual(['message 1', 'message 9']);
  });

  it('does not bring the old outbox back when the database is deleted during a flush', async () => {
    await queueMessage(entry(1));
    await queueMessage(entry(2));
    const gate = deferred();
    const flush = flushOutbox(async (queued) => {
      if (queued.content === 'message 1') await gate.promise;
    });
    await new Promise((resolve) => setTimeout(resolve, 20));
    await clearOfflineData(ANNA);
    setOfflineUser(ANNA);
    gate.resolve();
    await flush;
    expect(await outbox()).toEqual([]);
  });

  it('a failing database rejects to the caller', async () => {
    const broken = {
      open() {
        throw new DOMException('disk gone', 'UnknownError');
      },
    };
    globalThis.indexedDB = broken as unknown as IDBFactory;
    await expect(readDraft(CHANNEL)).rejects.toThrow('disk gone');
    await expect(queueMessage(entry(1))).rejects.toThrow('disk gone');
    // the outbox chain is not stuck after a failure
    globalThis.indexedDB = new IDBFactory();
    await queueMessage(entry(2));
    expect(await outbox()).toEqual(['message 2']);
  });
});
