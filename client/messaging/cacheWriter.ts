import { cacheMessages } from '../core/offline';
import type { Message } from '../core/protocol';

// One cache write per channel at a time: while one is under way, only the
// newest list waits for its turn, so a fast stream of messages does not queue
// a database write per message, and the cache still ends with the last list.
const writing = new Map<string, Promise<void>>();
const waiting = new Map<string, readonly Message[]>();

export function writeCache(channelId: string, messages: readonly Message[]): void {
  if (writing.has(channelId)) {
    waiting.set(channelId, messages);
    return;
  }
  const run = (list: readonly Message[]): Promise<void> =>
    cacheMessages(channelId, list)
      .catch(() => undefined)
      .then(() => {
        const next = waiting.get(channelId);
        if (next === undefined) {
          writing.delete(channelId);
          return;
        }
        waiting.delete(channelId);
        return run(next);
      });
  writing.set(channelId, run(messages));
}

/** Settles when every cache write asked for so far has finished. */
export async function cacheWritesSettled(): Promise<void> {
  while (writing.size > 0) await Promise.all([...writing.values()]);
}
