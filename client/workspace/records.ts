// Light checks on the lists the workspace loads: an answer that is not a list
// is a failure with a clear text, and entries that are not records are left out
// rather than breaking the screen.
import {
  callSchema,
  conversationSchema,
  messageSchema,
  type Call,
  type Community,
  type CommunityDetail,
  type Conversation,
  type Friend,
  type FriendRequest,
  type User,
  type VoiceOccupantsSnapshot,
} from '../core/protocol';
import type { ActivityEvent } from '../messaging';

export const INVALID_ANSWER = 'Некорректный ответ сервера';

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function hasId(value: unknown): value is { id: string } & Record<string, unknown> {
  return isRecord(value) && typeof value.id === 'string' && value.id !== '';
}

function hasUser(value: unknown): boolean {
  return isRecord(value) && hasId(value.user) && typeof (value.user as Record<string, unknown>).displayName === 'string';
}

function list(answer: unknown): unknown[] {
  if (!Array.isArray(answer)) throw new Error(INVALID_ANSWER);
  return answer;
}

export function readCommunities(answer: unknown): Community[] {
  return list(answer).filter((entry): entry is Community => hasId(entry) && typeof entry.name === 'string');
}

export function readCommunityDetail(answer: unknown): CommunityDetail {
  if (!hasId(answer) || typeof (answer as Record<string, unknown>).name !== 'string') throw new Error(INVALID_ANSWER);
  const detail = answer as unknown as CommunityDetail;
  return {
    ...detail,
    channels: Array.isArray(detail.channels) ? detail.channels.filter((channel) => hasId(channel)) : [],
    members: Array.isArray(detail.members) ? detail.members : [],
    roles: Array.isArray(detail.roles) ? detail.roles : [],
  };
}

export function readConversation(answer: unknown): Conversation {
  const parsed = conversationSchema.safeParse(answer);
  if (!parsed.success) throw new Error(INVALID_ANSWER);
  return parsed.data;
}

export function readConversations(answer: unknown): Conversation[] {
  return list(answer).flatMap((entry) => {
    const parsed = conversationSchema.safeParse(entry);
    return parsed.success ? [parsed.data] : [];
  });
}

export function readFriends(answer: unknown): Friend[] {
  return list(answer).filter((entry): entry is Friend => hasId(entry) && hasUser(entry));
}

export function readFriendRequests(answer: unknown): FriendRequest[] {
  return list(answer).filter(
    (entry): entry is FriendRequest =>
      hasId(entry) && hasUser(entry) && (entry.direction === 'INCOMING' || entry.direction === 'OUTGOING'),
  );
}

export function readUsers(answer: unknown): User[] {
  return list(answer).filter((entry): entry is User => hasId(entry) && typeof entry.displayName === 'string');
}

export function readOccupancy(answer: unknown): VoiceOccupantsSnapshot[] {
  return list(answer).filter(
    (entry): entry is VoiceOccupantsSnapshot =>
      isRecord(entry) && typeof entry.channelId === 'string' && Array.isArray(entry.occupants),
  );
}

export function readCall(payload: unknown): Call | null {
  const parsed = callSchema.safeParse(payload);
  return parsed.success ? parsed.data : null;
}

/**
 * The fields of `message:activity` and `unread:changed` that pass their rules;
 * a message that does not is left out, so it never becomes a last message.
 */
export function readActivity(payload: unknown): ActivityEvent | null {
  if (!isRecord(payload) || typeof payload.channelId !== 'string') return null;
  const message = messageSchema.safeParse(payload.message);
  return {
    channelId: payload.channelId,
    communityId: typeof payload.communityId === 'string' && payload.communityId ? payload.communityId : null,
    sequence: typeof payload.sequence === 'number' && Number.isInteger(payload.sequence) ? payload.sequence : undefined,
    message: message.success ? message.data : null,
  };
}

export function failureText(error: unknown, fallback = ''): string {
  return error instanceof Error && error.message ? error.message : fallback;
}
