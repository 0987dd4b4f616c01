import { describe, expect, it } from 'vitest';
import {
  ALL_PERMISSIONS,
  ATTACHMENT_MIME_TYPES,
  callSchema,
  conversationSchema,
  DEFAULT_PERMISSIONS,
  hasPermission,
  IMAGE_MIME_TYPES,
  MAX_UPLOAD_BYTES,
  messageSchema,
  PERMISSIONS,
  permissionNames,
  roleSchema,
  tokenPairSchema,
  userSchema,
} from './index';

const U = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
const user = {
  id: U(1),
  handle: 'alice',
  displayName: 'Alice',
  bio: null,
  avatarAssetId: null,
  avatarUrl: null,
  statusText: null,
  presence: 'ONLINE',
};
const message = {
  id: U(2),
  channelId: U(3),
  sequence: 1,
  clientId: U(4),
  content: 'hi',
  author: user,
  replyToId: null,
  version: 1,
  editedAt: null,
  deletedAt: null,
  createdAt: '2026-12-15T11:31:26.123Z',
  attachments: [{ id: U(5), fileName: 'a.png', mimeType: 'image/png', size: 0, url: 'http://localhost:59000/a' }],
  reactions: [{ emoji: '👍', count: 2, reacted: true }],
};

describe('record rules', () => {
  it('fill the message kind and drop fields they do not list', () => {
    const parsed = messageSchema.parse({ ...message, author: { ...user, passwordHash: 'x' }, extra: 1 });
    expect(parsed.kind).toBe('USER');
    expect(parsed).not.toHaveProperty('extra');
    expect(parsed.author).not.toHaveProperty('passwordHash');
  });

  it.each([
    ['a user with an unknown presence', userSchema, { ...user, presence: 'AWAY' }],
    ['a user avatar address that is not absolute', userSchema, { ...user, avatarUrl: '/a.png' }],
    ['a user e-mail that is not an address', userSchema, { ...user, email: 'nope' }],
    ['a message with sequence 0', messageSchema, { ...message, sequence: 0 }],
    ['a message time with an offset', messageSchema, { ...message, createdAt: '2026-12-15T11:31:26+01:00' }],
    ['a token pair without a user', tokenPairSchema, { accessToken: 't', expiresIn: 900 }],
    ['a role with a negative permission set', roleSchema, { id: U(1), name: 'r', color: null, position: 0, permissions: -1, isDefault: true }],
  ] as const)('reject %s', (_name, rule, input) => {
    expect(rule.safeParse(input).success).toBe(false);
  });

  it('read calls and conversations', () => {
    const call = {
      id: U(6),
      channelId: U(3),
      clientId: U(7),
      status: 'RINGING',
      expiresAt: '2026-12-15T11:32Z',
      answeredAt: null,
      endedAt: null,
      createdAt: '2026-12-15T11:31Z',
      caller: user,
      channel: { id: U(3), kind: 'DIRECT', name: null },
      recipients: [{ user, status: 'PENDING', acceptedAt: null, declinedAt: null }],
    };
    expect(callSchema.parse(call).recipients).toHaveLength(1);
    expect(callSchema.safeParse({ ...call, channel: { ...call.channel, kind: 'TEXT' } }).success).toBe(false);
    const conversation = {
      id: U(3),
      kind: 'GROUP_DIRECT',
      name: 'Поход',
      iconAssetId: null,
      ownerId: U(1),
      participants: [user],
      lastMessage: message,
      lastReadSequence: 0,
      latestSequence: 1,
      unreadCount: 1,
    };
    expect(conversationSchema.parse(conversation).lastMessage?.kind).toBe('USER');
  });
});

describe('permissions and limits', () => {
  it('give each permission its bit in table order', () => {
    expect(permissionNames).toHaveLength(17);
    permissionNames.forEach((name, index) => expect(PERMISSIONS[name]).toBe(2 ** index));
    expect(PERMISSIONS.MANAGE_CHANNELS).toBe(1024);
    expect(PERMISSIONS.ADMINISTRATOR).toBe(65536);
    expect(DEFAULT_PERMISSIONS).toBe(763);
    expect(ALL_PERMISSIONS).toBe(131071);
  });

  it.each([
    [undefined, 'VIEW_CHANNEL', false],
    [0, 'VIEW_CHANNEL', false],
    [763, 'SEND_MESSAGES', true],
    [763, 'MANAGE_MESSAGES', false],
    [65536, 'MANAGE_CHANNELS', false],
    [65536 | 1024, 'MANAGE_CHANNELS', true],
  ] as const)('hasPermission(%s, %s) = %s', (set, name, expected) => {
    expect(hasPermission(set, name)).toBe(expected);
  });

  it('lists the upload types and limit', () => {
    expect(MAX_UPLOAD_BYTES / 1024 / 1024).toBe(500);
    expect(IMAGE_MIME_TYPES).toEqual(['image/jpeg', 'image/png', 'image/webp']);
    expect(ATTACHMENT_MIME_TYPES).toEqual([
      'image/jpeg',
      'image/png',
      'image/webp',
      'application/pdf',
      'text/plain',
      'audio/ogg',
      'video/mp4',
      'video/webm',
    ]);
  });
});
