// Records and a stand-in gateway for the workspace's screen tests.
import { vi } from 'vitest';
import type {
  Call,
  CallRecipient,
  Channel,
  CommunityDetail,
  Conversation,
  Friend,
  FriendRequest,
  Message,
  User,
} from '../../core/protocol';
import { ALICE } from '../../core/session/testing/fakeService';
import { FakeGateway } from '../../messaging/testing/fakeGateway';
import {
  conversation as conversationRecord,
  message as messageRecord,
  numberedUuid,
  user,
} from '../../messaging/testing/records';

export const uuid = numberedUuid;

export function person(n: number, displayName: string, extra: Partial<User> = {}): User {
  return user(displayName, { id: uuid(n), handle: `user${n}`, ...extra });
}

export const ME: User = { ...ALICE };

export function message(channelId: string, sequence: number, createdAt = '2026-01-01T10:00:00Z'): Message {
  return messageRecord({
    id: uuid(10_000 + sequence),
    channelId,
    sequence,
    clientId: uuid(20_000 + sequence),
    callId: null,
    author: ME,
    createdAt,
  });
}

export function conversation(n: number, participants: User[], extra: Partial<Conversation> = {}): Conversation {
  return conversationRecord({ id: uuid(n), participants: [ME, ...participants], ...extra });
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

/** A gateway stand-in for the mocked gateway module: a connected `FakeGateway` behind spies. */
export function createFakeGateway() {
  const connection = new FakeGateway();
  connection.connected = true;
  return {
    connection,
    connectGateway: vi.fn(() => connection),
    closeGateway: vi.fn(),
    /** Delivers an event to every registered handler. */
    deliver(event: string, payload?: unknown) {
      connection.deliver(event, payload);
    },
    count(event: string) {
      return connection.handlerCount(event);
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

/** A call record numbered `n`: ringing in a direct conversation until `expiresAt`, every recipient pending. */
export function call(
  n: number,
  caller: User,
  recipients: User[],
  extra: Partial<Omit<Call, 'recipients'>> & { recipientStatus?: CallRecipient['status'][] } = {},
): Call {
  const { recipientStatus = [], ...fields } = extra;
  return {
    id: uuid(7000 + n),
    channelId: uuid(7500 + n),
    clientId: uuid(7800 + n),
    status: 'RINGING',
    expiresAt: '2026-01-01T10:00:45.000Z',
    answeredAt: null,
    endedAt: null,
    createdAt: '2026-01-01T10:00:00.000Z',
    caller,
    channel: { id: fields.channelId ?? uuid(7500 + n), kind: 'DIRECT', name: null },
    recipients: recipients.map((recipient, index) => ({
      user: recipient,
      status: recipientStatus[index] ?? 'PENDING',
      acceptedAt: null,
      declinedAt: null,
    })),
    ...fields,
  };
}
