// Records and a stand-in gateway for the workspace's screen tests.
import { vi } from 'vitest';
import type { Channel, CommunityDetail, Conversation, Friend, FriendRequest, Message, User } from '../../core/protocol';
import { ALICE } from '../../core/session/testing/fakeService';

export const uuid = (n: number) => `00000000-0000-4000-8000-${n.toString(16).padStart(12, '0')}`;

export function person(n: number, displayName: string, extra: Partial<User> = {}): User {
  return {
    id: uuid(n),
    handle: `user${n}`,
    displayName,
    bio: null,
    avatarAssetId: null,
    avatarUrl: null,
    statusText: null,
    presence: 'ONLINE',
    ...extra,
  };
}

export const ME: User = { ...ALICE };

export function message(channelId: string, sequence: number, createdAt = '2026-01-01T10:00:00Z'): Message {
  return {
    id: uuid(10_000 + sequence),
    channelId,
    sequence,
    clientId: uuid(20_000 + sequence),
    content: `message ${sequence}`,
    kind: 'USER',
    callId: null,
    author: ME,
    replyToId: null,
    version: 1,
    editedAt: null,
    deletedAt: null,
    createdAt,
    attachments: [],
    reactions: [],
  };
}

export function conversation(n: number, participants: User[], extra: Partial<Conversation> = {}): Conversation {
  return {
    id: uuid(n),
    kind: 'DIRECT',
    name: null,
    iconAssetId: null,
    ownerId: null,
    participants: [ME, ...participants],
    lastMessage: null,
    lastReadSequence: 0,
    latestSequence: 0,
    unreadCount: 0,
    ...extra,
  };
}

export function channel(n: number, name: string, extra: Partial<Channel> = {}): Channel {
  return { id: uuid(n), name, kind: 'TEXT', parentId: null, topic: null, isPrivate: false, ...extra };
}

export function community(n: number, name: string, extra: Partial<CommunityDetail> = {}): CommunityDetail {
  return {
    id: uuid(n),
    name,
    iconAssetId: null,
    ownerId: uuid(999),
    description: null,
    myPermissions: 0,
    channels: [],
    members: [],
    roles: [],
    ...extra,
  };
}

export function friend(n: number, user: User): Friend {
  return { id: uuid(5000 + n), user };
}

export function request(n: number, direction: FriendRequest['direction'], user: User): FriendRequest {
  return { id: uuid(6000 + n), direction, user };
}

/** A gateway stand-in: records handlers and lets a test deliver events. */
export function createFakeGateway() {
  const handlers = new Map<string, Set<(payload?: unknown) => void>>();
  const connection = {
    connected: true,
    on(event: string, handler: (payload?: unknown) => void) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
    },
    off(event: string, handler: (payload?: unknown) => void) {
      handlers.get(event)?.delete(handler);
    },
    emit: vi.fn(),
    close: vi.fn(),
  };
  return {
    handlers,
    connectGateway: vi.fn(() => connection),
    closeGateway: vi.fn(),
    /** Delivers an event to every registered handler. */
    deliver(event: string, payload?: unknown) {
      for (const handler of [...(handlers.get(event) ?? [])]) handler(payload);
    },
    count(event: string) {
      return handlers.get(event)?.size ?? 0;
    },
  };
}

/** A promise with its resolve function, for answers a test releases later. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => {
    resolve = done;
  });
  return { promise, resolve };
}
