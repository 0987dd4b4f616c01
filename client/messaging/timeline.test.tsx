import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Message } from '../core/protocol';
import { formatDayDivider, formatMessageTime } from './dates';
import { MessageText, splitLinks } from './MessageText';
import { message, user } from './testing/records';
import { keepShown, layoutRows, markDeleted, mergeCreated, PENDING_SEQUENCE, replaceConfirmed, type TimelineEntry } from './timeline';

const local = (day: number, hour: number, minute: number, second = 0) =>
  new Date(2025, 2, day, hour, minute, second).toISOString();

describe('blocks and day dividers', () => {
  const anna = user('Анна');
  const boris = user('Борис');
  const at = (day: number, hour: number, minute: number, second = 0, fields: Partial<Message> = {}) =>
    message({ channelId: 'c', sequence: 1, author: anna, createdAt: local(day, hour, minute, second), ...fields });

  it.each([
    ['10:00:59 and 10:01:00 are two blocks', [at(5, 10, 0, 59), at(5, 10, 1, 0)], [[true, false], [false, false]]],
    ['10:01:00 and 10:01:59 are one block', [at(5, 10, 1, 0), at(5, 10, 1, 59)], [[true, false], [false, true]]],
    ['23:59 and 00:00 are split by a divider', [at(5, 23, 59, 30), at(6, 0, 0, 10)], [[true, false], [true, false]]],
    ['another author starts a block', [at(5, 10, 1), at(5, 10, 1, 5, { author: boris })], [[true, false], [false, false]]],
    [
      'a system line breaks the block',
      [at(5, 10, 1), at(5, 10, 1, 2, { kind: 'MISSED_CALL' }), at(5, 10, 1, 4)],
      [[true, false], [false, false], [false, false]],
    ],
    ['a pending entry of the user starts its own block', [at(5, 10, 1), at(5, 10, 1, 3, { author: user('Вы', { id: 'me' }) })], [[true, false], [false, false]]],
  ] as const)('%s', (_case, entries, expected) => {
    expect(layoutRows(entries as readonly Message[]).map((row) => [row.dayDivider, row.continuation])).toEqual(expected);
  });
});

describe('merging', () => {
  const me = user('Я');
  it('replaces the entry of the same client id and sorts stably with pending last', () => {
    const confirmed = message({ channelId: 'c', sequence: 4 });
    const pendingOne: TimelineEntry = { ...message({ channelId: 'c', sequence: PENDING_SEQUENCE }), pending: true };
    const pendingTwo: TimelineEntry = { ...message({ channelId: 'c', sequence: PENDING_SEQUENCE }), pending: true };
    const own = { ...message({ channelId: 'c', sequence: 6, author: me }), clientId: pendingTwo.clientId };
    const lower = message({ channelId: 'c', sequence: 5 });
    let list = mergeCreated([confirmed, pendingOne, pendingTwo], own, me.id);
    expect(list.map((entry) => entry.sequence)).toEqual([4, 6, PENDING_SEQUENCE]);
    list = mergeCreated(list, lower, me.id);
    expect(list.map((entry) => entry.id)).toEqual([confirmed.id, lower.id, own.id, pendingOne.id]);
    expect(mergeCreated(list, lower, me.id)).toHaveLength(4);
  });

  // A clientId is unique per author: only the own user's copy confirms a pending entry.
  const pending: TimelineEntry = { ...message({ channelId: 'c', sequence: PENDING_SEQUENCE, author: user('Вы', { id: 'me' }) }), pending: true };
  const mine = message({ channelId: 'c', sequence: 7, author: me });
  const myCopy = message({ channelId: 'c', sequence: 10, author: me, clientId: pending.clientId });
  it.each([
    ['my copy confirms my pending entry', [pending], myCopy, ['confirmed']],
    ['another author reusing my pending clientId leaves it pending', [pending], message({ channelId: 'c', sequence: 8, clientId: pending.clientId }), ['other', 'pending']],
    ['another author reusing my confirmed clientId hides nothing', [mine], message({ channelId: 'c', sequence: 8, clientId: mine.clientId }), ['mine', 'other']],
    ['nobody signed in confirms nothing', [pending], myCopy, ['confirmed', 'pending'], null],
    ['the same message delivered twice is shown once', [mine], { ...mine }, ['mine']],
  ] as const)('%s', (_case, entries, arriving, expected, ownUserId: string | null = me.id) => {
    const name = (entry: TimelineEntry) =>
      entry.pending ? 'pending' : entry.id === mine.id ? 'mine' : entry.author.id === me.id ? 'confirmed' : 'other';
    expect(mergeCreated(entries, arriving, ownUserId).map(name)).toEqual(expected);
  });

  it('puts the answer to a send in place of the own pending entry only', () => {
    expect(replaceConfirmed([pending], myCopy, me.id)).toEqual([myCopy]);
    const foreign = message({ channelId: 'c', sequence: 9, clientId: pending.clientId });
    expect(replaceConfirmed([pending], foreign, me.id)).toEqual([pending]);
  });

  it('keeps a deleted entry in place with its author', () => {
    const list = [message({ channelId: 'c', sequence: 1 }), message({ channelId: 'c', sequence: 2 })];
    const deleted = markDeleted(list, list[0]!.id, new Date('2025-03-05T10:00:00Z'));
    expect(deleted[0]).toMatchObject({ content: '', deletedAt: '2025-03-05T10:00:00.000Z', author: list[0]!.author });
    expect(deleted[1]).toBe(list[1]);
    expect(markDeleted(list, 'nobody')).toBe(list);
  });
});

describe('Russian dates', () => {
  it.each([
    [new Date(2025, 2, 5, 14, 7), '5 марта 2025 г.', '05.03.2025 14:07'],
    [new Date(2024, 11, 31, 0, 0), '31 декабря 2024 г.', '31.12.2024 00:00'],
    [new Date(2026, 0, 1, 23, 59), '1 января 2026 г.', '01.01.2026 23:59'],
  ])('%s', (date, divider, time) => {
    expect(formatDayDivider(date)).toBe(divider);
    expect(formatMessageTime(date)).toBe(time);
    expect(formatDayDivider(date)).not.toMatch(/[\u202f\u00a0]/);
  });
});

describe('text with links', () => {
  it.each([
    ['see https://ostrel.example/a?b=1 now', ['see ', 'https://ostrel.example/a?b=1', ' now']],
    ['HTTP://Upper.Case/X\nnext', ['HTTP://Upper.Case/X', '\nnext']],
    ['javascript:alert(1) and ftp://x.y and mailto:a@b', ['javascript:alert(1) and ftp://x.y and mailto:a@b']],
    ['xhttps://glued', ['x', 'https://glued']],
    ['', []],
  ])('%j', (content, texts) => {
    expect(splitLinks(content).map((part) => part.text)).toEqual(texts);
  });

  it('renders markup as text and links without opener or referrer', () => {
    const { container } = render(
      <MessageText content={'<img src=x onerror=alert(1)> <b>bold</b> https://a.example/<script>  two  spaces'} />,
    );
    expect(container.querySelector('img, b, script')).toBeNull();
    const links = container.querySelectorAll('a');
    expect(links).toHaveLength(1);
    expect(links[0]!.getAttribute('href')).toBe('https://a.example/<script>');
    expect(links[0]!.getAttribute('target')).toBe('_blank');
    expect(links[0]!.getAttribute('rel')).toBe('noopener noreferrer');
    expect(container.textContent).toContain('  two  spaces');
  });
});

describe('keeping shown messages', () => {
  const shown = [message({ channelId: 'c', sequence: 1 }), message({ channelId: 'c', sequence: 2 })];
  const pending: TimelineEntry = { ...message({ channelId: 'c', sequence: PENDING_SEQUENCE }), pending: true };
  const copy = (entry: Message): Message => JSON.parse(JSON.stringify(entry)) as Message;

  it.each([
    ['an equal copy is the shown object', [copy(shown[0]!)], [true]],
    ['an edited copy is the loaded one', [{ ...copy(shown[1]!), content: 'правка' }], [false]],
    ['a message not shown is the loaded one', [message({ channelId: 'c', sequence: 3 })], [false]],
    ['a pending entry is never reused for a message of its id', [{ ...copy(pending), pending: undefined }], [false]],
  ] as const)('%s', (_case, loaded, reused) => {
    const kept = keepShown([...shown, pending], loaded);
    expect(kept.map((entry) => [...shown, pending].includes(entry))).toEqual(reused);
    expect(kept).toEqual(loaded);
  });
});
