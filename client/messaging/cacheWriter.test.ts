import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { expect, it } from 'vitest';
import { readCachedMessages, setOfflineUser } from '../core/offline';
import { writeCache } from './cacheWriter';
import { message } from './testing/records';

it('ends with the newest list after a burst of writes, per channel', async () => {
  globalThis.indexedDB = new IDBFactory();
  setOfflineUser('a0000000-0000-4000-8000-00000000000a');
  const lists = Array.from({ length: 40 }, (_, n) =>
    Array.from({ length: n + 1 }, (_, i) => message({ channelId: 'a', sequence: i + 1 })),
  );
  for (const list of lists) writeCache('a', list);
  writeCache('b', [message({ channelId: 'b', sequence: 7 })]);
  await expect.poll(async () => (await readCachedMessages('a'))?.length, { timeout: 5000 }).toBe(40);
  expect((await readCachedMessages('b'))?.map((entry) => entry.sequence)).toEqual([7]);
});
