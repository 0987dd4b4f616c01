import type { Conversation, Message, User } from '../../core/protocol';

/** The version-4 UUID numbered `n`, so that tests can name records by number. */
export const numberedUuid = (n: number) => `00000000-0000-4000-8000-${n.toString(16).padStart(12, '0')}`;

let counter = 0;
const uuid = () => {
  counter += 1;
  return numberedUuid(counter);
};

export function user(displayName: string, fields: Partial<User> = {}): User {
  return {
    id: uuid(),
    handle: displayName.toLowerCase().replace(/\s+/g, '') || 'user',
    displayName,
    bio: null,
    avatarAssetId: null,
    avatarUrl: null,
    statusText: null,
    presence: 'ONLINE',
    ...fields,
  };
}

export function message(fields: Partial<Message> & Pick<Message, 'channelId' | 'sequence'>): Message {
  const id = uuid();
  return {
    id,
    clientId: uuid(),
    content: `message ${fields.sequence}`,
    kind: 'USER',
    author: fields.author ?? user('Автор'),
    replyToId: null,
    version: 1,
    editedAt: null,
    deletedAt: null,
    createdAt: new Date(Date.UTC(2025, 2, 5, 11, 7)).toISOString(),
    attachments: [],
    reactions: [],
    ...fields,
  };
}

export function conversation(fields: Partial<Conversation> = {}): Conversation {
  return {
    id: uuid(),
    kind: 'DIRECT',
    name: null,
    iconAssetId: null,
    ownerId: null,
    participants: [],
    lastMessage: null,
    lastReadSequence: 0,
    latestSequence: 0,
    unreadCount: 0,
    ...fields,
  };
}

export { uuid };
