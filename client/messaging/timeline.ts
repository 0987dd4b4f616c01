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

/**
 * Whether `message` is the confirmed copy of `entry`: the same message
 * delivered again, or the own user's pending entry of the same clientId. A
 * clientId is unique per author only, so another author's message never takes
 * the place of a pending entry, nor hides a confirmed one that shares its clientId.
 */
export function confirms(message: Message, entry: TimelineEntry, ownUserId: string | null): boolean {
  if (entry.id === message.id && !entry.pending) return true;
  return entry.pending === true && entry.clientId === message.clientId && ownUserId !== null && message.author?.id === ownUserId;
}

/** A created message joins the list: the entry it confirms goes, then it is placed by sequence. */
export function mergeCreated(entries: readonly TimelineEntry[], message: Message, ownUserId: string | null): TimelineEntry[] {
  return bySequence([...entries.filter((entry) => !confirms(message, entry, ownUserId)), message]);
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

/** The entry the answer to a send confirms, replaced in place. */
export function replaceConfirmed(entries: readonly TimelineEntry[], message: Message, ownUserId: string | null): TimelineEntry[] {
  return entries.map((entry) => (confirms(message, entry, ownUserId) ? message : entry));
}

/** Whether the list holds the entry a message confirms. */
export function holdsConfirmed(entries: readonly TimelineEntry[], message: Message, ownUserId: string | null): boolean {
  return entries.some((entry) => confirms(message, entry, ownUserId));
}

/** Older messages put before the list; those already in it are not repeated. */
export function prependOlder(entries: readonly TimelineEntry[], older: readonly Message[]): TimelineEntry[] {
  const known = new Set(entries.filter((entry) => !entry.pending).map((entry) => entry.id));
  return [...older.filter((message) => !known.has(message.id)), ...entries];
}

/**
 * A freshly loaded list in which every message equal to one already shown is
 * that shown object, so a memoised row whose message did not change is not
 * drawn again when a channel's history answers after its remembered page.
 */
export function keepShown(shown: readonly TimelineEntry[], loaded: readonly Message[]): Message[] {
  const byId = new Map<string, { entry: TimelineEntry; text?: string }>();
  for (const entry of shown) if (!entry.pending) byId.set(entry.id, { entry });
  return loaded.map((message) => {
    const known = byId.get(message.id);
    if (!known) return message;
    known.text ??= JSON.stringify(known.entry);
    return known.text === JSON.stringify(message) ? known.entry : message;
  });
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
