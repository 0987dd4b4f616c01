import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { avatarInitials } from './Avatar';
import { conversationTitle } from './conversations';
import { applyActivityToConversations, sortConversations, unreadConversationLabel } from './readState';
import { conversation, message, user } from './testing/records';
import { UnreadBadge } from './UnreadBadge';

describe('avatar initials', () => {
  it.each([
    ['Анна Мария Петрова', 'АМ'],
    ['  ольга  ', 'ОЛ'],
    ['x', 'X'],
    ['', 'OS'],
    ['   \t ', 'OS'],
    ['😀smile face', '😀F'],
  ])('%j gives %j', (name, initials) => {
    expect(avatarInitials(name)).toBe(initials);
  });
});

describe('conversationTitle', () => {
  const me = user('Я');
  const a = user('Анна');
  const b = user('Борис');
  it.each([
    ['its own name first', conversation({ name: 'Поход', participants: [me, a] }), 'Поход'],
    ['the others, in participant order', conversation({ participants: [a, me, b] }), 'Анна, Борис'],
    ['an empty name counts as none', conversation({ name: '', participants: [me, b] }), 'Борис'],
    ['only the user: the user', conversation({ participants: [me] }), 'Я'],
    ['all names empty', conversation({ participants: [me, user(''), user('')] }), 'Личная беседа'],
    ['no participants', conversation({ participants: [] }), 'Личная беседа'],
  ])('%s', (_case, record, title) => {
    expect(conversationTitle(record, me.id)).toBe(title);
  });
});

describe('unread badge', () => {
  it.each([
    [0, null],
    [-3, null],
    [1, '1'],
    [99, '99'],
    [100, '99+'],
    [12345, '99+'],
  ])('count %d', (count, text) => {
    const { container } = render(<UnreadBadge count={count} />);
    if (text === null) {
      expect(container.textContent).toBe('');
      return;
    }
    const badge = screen.getByLabelText(`Непрочитанных сообщений: ${count}`);
    expect(badge.textContent).toBe(text);
  });

  it('labels a rail entry with the title and the exact count', () => {
    expect(unreadConversationLabel('Анна', 140)).toBe('Анна: 140 непрочитанных');
  });
});

describe('conversation list order', () => {
  const at = (minute: number) => new Date(Date.UTC(2025, 0, 1, 12, minute)).toISOString();
  const last = (minute: number) => message({ channelId: 'c', sequence: minute + 1, createdAt: at(minute) });

  it('puts unread first, then newest last message, none oldest, ties in load order', () => {
    const list = [
      conversation({ name: 'quiet-none' }),
      conversation({ name: 'read-old', lastMessage: last(1) }),
      conversation({ name: 'unread-old', lastMessage: last(2), unreadCount: 1 }),
      conversation({ name: 'read-new', lastMessage: last(9) }),
      conversation({ name: 'unread-none', unreadCount: 4 }),
      conversation({ name: 'unread-new', lastMessage: last(8), unreadCount: 120 }),
      conversation({ name: 'read-new-tie', lastMessage: last(9) }),
      conversation({ name: 'quiet-none-2' }),
    ];
    expect(sortConversations(list).map((item) => item.name)).toEqual([
      'unread-new',
      'unread-old',
      'unread-none',
      'read-new',
      'read-new-tie',
      'read-old',
      'quiet-none',
      'quiet-none-2',
    ]);
    expect(list[0]!.name).toBe('quiet-none');
  });
});

describe('activity events on the conversation list', () => {
  const older = message({ channelId: 'x', sequence: 40 });
  const newer = message({ channelId: 'x', sequence: 50 });
  const newest = message({ channelId: 'x', sequence: 51 });

  it('moves the last message forward only', () => {
    const target = conversation({ lastMessage: newer, latestSequence: 50 });
    const other = conversation({ lastMessage: null });
    const stale = applyActivityToConversations([target, other], { channelId: target.id, message: older, sequence: 40 });
    expect(stale[0]).toEqual(target);
    const moved = applyActivityToConversations([target, other], { channelId: target.id, message: newest, sequence: 51 });
    expect(moved[0]!.lastMessage).toBe(newest);
    expect(moved[0]!.latestSequence).toBe(51);
    expect(moved[1]).toBe(other);
  });

  it('ignores community events and events without a message', () => {
    const target = conversation({ lastMessage: null });
    for (const event of [
      { channelId: target.id, communityId: 'some-community', message: newest, sequence: 51 },
      { channelId: target.id, sequence: 51 },
    ]) {
      expect(applyActivityToConversations([target], event)[0]).toBe(target);
    }
  });
});
