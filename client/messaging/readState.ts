import { api } from '../core/api';
import { offlineUser } from '../core/offline';
import type { Conversation, Message } from '../core/protocol';

// The last read mark sent per account and channel: opening a channel whose
// newest message was already marked sends nothing.
const sentMarks = new Map<string, number>();

/**
 * Tells the service the user has seen a channel up to a sequence, unless that
 * very mark was the last one sent for it. Nothing is awaited by callers and a
 * failure is swallowed: the next mark repeats it.
 */
export function markChannelRead(channelId: string, sequence: number): Promise<void> {
  const key = `${offlineUser() ?? ''}:${channelId}`;
  if (sentMarks.get(key) === sequence) return Promise.resolve();
  sentMarks.set(key, sequence);
  return api(`/channels/${encodeURIComponent(channelId)}/read`, {
    method: 'POST',
    body: JSON.stringify({ sequence }),
  }).then(
    () => undefined,
    () => {
      if (sentMarks.get(key) === sequence) sentMarks.delete(key);
    },
  );
}

/** Forgets which read marks were sent (tests). */
export function forgetSentReadMarks(): void {
  sentMarks.clear();
}

/** The payload of `message:activity` and `unread:changed`. */
export interface ActivityEvent {
  channelId: string;
  communityId?: string | null;
  message?: Message | null;
  sequence?: number;
}

/** Reads an event payload; anything without a channel id is not an activity event. */
export function readActivityEvent(payload: unknown): ActivityEvent | null {
  if (payload === null || typeof payload !== 'object') return null;
  const event = payload as Partial<ActivityEvent>;
  if (typeof event.channelId !== 'string') return null;
  return event as ActivityEvent;
}

/**
 * The conversation list after an activity event: the named conversation takes
 * the event's message as its last one, unless it already has a newer one.
 * Community events and events without a message change nothing.
 */
export function applyActivityToConversations(conversations: readonly Conversation[], event: ActivityEvent): Conversation[] {
  const list = [...conversations];
  if (event.communityId || !event.message) return list;
  const message = event.message;
  return list.map((conversation) => {
    if (conversation.id !== event.channelId) return conversation;
    const currentSequence = conversation.lastMessage?.sequence ?? 0;
    if (currentSequence > message.sequence) return conversation;
    return {
      ...conversation,
      lastMessage: message,
      latestSequence: typeof event.sequence === 'number' ? event.sequence : conversation.latestSequence,
    };
  });
}

/**
 * The sidebar order: conversations with unread messages first, then by the time
 * of their last message, newest first; none counts as the oldest. Stable.
 */
export function sortConversations<T extends Pick<Conversation, 'unreadCount' | 'lastMessage'>>(conversations: readonly T[]): T[] {
  const time = (conversation: T) => {
    const created = conversation.lastMessage?.createdAt;
    const value = created ? Date.parse(created) : Number.NaN;
    return Number.isNaN(value) ? Number.NEGATIVE_INFINITY : value;
  };
  return conversations
    .map((conversation, index) => ({ conversation, index }))
    .sort((a, b) => {
      const unreadA = (a.conversation.unreadCount ?? 0) > 0 ? 1 : 0;
      const unreadB = (b.conversation.unreadCount ?? 0) > 0 ? 1 : 0;
      if (unreadA !== unreadB) return unreadB - unreadA;
      const timeA = time(a.conversation);
      const timeB = time(b.conversation);
      if (timeA !== timeB) return timeB > timeA ? 1 : -1;
      return a.index - b.index;
    })
    .map(({ conversation }) => conversation);
}

/** The text of an unread badge: the count, or "99+" above 99. */
export function unreadBadgeText(count: number): string {
  return count > 99 ? '99+' : String(count);
}

/** The rail entry's label for a conversation with unread messages. */
export function unreadConversationLabel(title: string, count: number): string {
  return `${title}: ${count} непрочитанных`;
}
