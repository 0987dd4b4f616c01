import type { TimelineEntry } from './timeline';

/** How many channels keep their newest messages in memory. */
export const RECENT_CHANNELS = 8;

/**
 * The newest confirmed messages of the channels the signed-in user opened
 * last, so that opening one of them again draws its timeline at once while
 * its history is asked for again. Least recently used first; another user's
 * lists are forgotten as soon as a different user asks.
 */
const recent = new Map<string, readonly TimelineEntry[]>();
let owner: string | null = null;

function ownedBy(userId: string) {
  if (userId !== owner) {
    recent.clear();
    owner = userId;
  }
  return recent;
}

/** Keeps the newest `limit` confirmed entries of a channel's timeline. */
export function rememberTimeline(userId: string, channelId: string, entries: readonly TimelineEntry[], limit: number): void {
  const lists = ownedBy(userId);
  const confirmed = entries.filter((entry) => !entry.pending);
  lists.delete(channelId);
  lists.set(channelId, confirmed.slice(Math.max(0, confirmed.length - limit)));
  if (lists.size > RECENT_CHANNELS) lists.delete(lists.keys().next().value!);
}

/** The remembered newest messages of a channel, if it was open a short while ago. */
export function recentTimeline(userId: string, channelId: string): readonly TimelineEntry[] | undefined {
  const lists = ownedBy(userId);
  const list = lists.get(channelId);
  if (!list) return undefined;
  lists.delete(channelId);
  lists.set(channelId, list);
  return list;
}

/** Forgets every remembered list. */
export function forgetRecentTimelines(): void {
  recent.clear();
  owner = null;
}
