import type { Message } from '../core/protocol';
import { sameLocalDay, sameMinute } from './dates';

/** A timeline entry: a message of the service, or one the composer made and has not seen confirmed. */
export type TimelineEntry = Message & { pending?: true };

/** Pending entries carry the largest safe sequence so they sort after every confirmed message. */
export const PENDING_SEQUENCE = Number.MAX_SAFE_INTEGER;

/** How many entries the open timeline keeps in the page at most. */
export const TIMELINE_WINDOW = 400;

export const kindOf = (entry: Pick<Message, 'kind'>) => entry.kind ?? 'USER';

/** Stable sort by sequence, ascending. */
export function bySequence(entries: readonly TimelineEntry[]): TimelineEntry[] {
  return entries
    .map((entry, index) => ({ entry, index }))
    .sort((a, b) => a.entry.sequence - b.entry.sequence || a.index - b.index)
    .map(({ entry }) => entry);
}

/** A created message joins the list: any entry with its client id goes, then it is placed by sequence. */
export function mergeCreated(entries: readonly TimelineEntry[], message: Message): TimelineEntry[] {
  return bySequence([...entries.filter((entry) => entry.clientId !== message.clientId), message]);
}

/** The entry with the updated message's id is replaced whole. */
export function replaceUpdated(entries: readonly TimelineEntry[], message: Message): TimelineEntry[] {
  if (!entries.some((entry) => entry.id === message.id)) return entries as TimelineEntry[];
  return entries.map((entry) => (entry.id === message.id ? message : entry));
}

/** The entry with that id keeps its place and author; its text goes. */
export function markDeleted(entries: readonly TimelineEntry[], id: string, now = new Date()): TimelineEntry[] {
  if (!entries.some((entry) => entry.id === id)) return entries as TimelineEntry[];
  return entries.map((entry) => (entry.id === id ? { ...entry, content: '', deletedAt: now.toISOString() } : entry));
}

/** The entry with a client id replaced in place (the answer to a send). */
export function replaceByClientId(entries: readonly TimelineEntry[], clientId: string, message: Message): TimelineEntry[] {
  return entries.map((entry) => (entry.clientId === clientId ? message : entry));
}

/** Older messages put before the list; those already in it are not repeated. */
export function prependOlder(entries: readonly TimelineEntry[], older: readonly Message[]): TimelineEntry[] {
  const known = new Set(entries.map((entry) => entry.clientId));
  return [...older.filter((message) => !known.has(message.clientId)), ...entries];
}

/** Ids of the picture attachments in a list. */
export function pictureIds(entries: readonly Message[]): Set<string> {
  const ids = new Set<string>();
  for (const entry of entries) {
    for (const attachment of entry.attachments ?? []) {
      if (typeof attachment.mimeType === 'string' && attachment.mimeType.startsWith('image/')) ids.add(attachment.id);
    }
  }
  return ids;
}

/** How one entry is drawn: with a day divider before it, and as a block start or a continuation. */
export interface TimelineRow {
  entry: TimelineEntry;
  dayDivider: boolean;
  /** True for a user message that continues the previous one's block. */
  continuation: boolean;
}

export function layoutRows(entries: readonly TimelineEntry[]): TimelineRow[] {
  return entries.map((entry, index) => {
    const previous = index > 0 ? entries[index - 1] : undefined;
    const dayDivider = !previous || !sameLocalDay(previous.createdAt, entry.createdAt);
    const continuation =
      !dayDivider &&
      previous !== undefined &&
      kindOf(entry) === 'USER' &&
      kindOf(previous) === 'USER' &&
      previous.author?.id === entry.author?.id &&
      sameMinute(previous.createdAt, entry.createdAt);
    return { entry, dayDivider, continuation };
  });
}
