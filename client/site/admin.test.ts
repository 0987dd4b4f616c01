import { describe, expect, it } from 'vitest';
import { metricLabel, metricNumber, readOverview, reportSubject } from './admin';

describe('metric tiles', () => {
  it.each([
    ['users', 'users'],
    ['activeSessions', 'active Sessions'],
    ['messagesLast24Hours', 'messages Last24 Hours'],
    ['peopleInVoiceRooms', 'people In Voice Rooms'],
    ['openReports', 'open Reports'],
  ])('%s reads "%s"', (name, label) => {
    expect(metricLabel(name)).toBe(label);
  });

  it.each([
    [0, '01'],
    [4, '05'],
    [8, '09'],
    [9, '010'],
    [10, '011'],
  ])('tile at index %i is numbered %s', (index, number) => {
    expect(metricNumber(index)).toBe(number);
  });

  it('keeps the order of the answer and only numeric members', () => {
    expect(readOverview({ users: 3, label: 'x', communities: 1, zero: 0 })).toEqual([
      ['users', 3],
      ['communities', 1],
      ['zero', 0],
    ]);
    expect(readOverview(null)).toEqual([]);
    expect(readOverview([1, 2])).toEqual([]);
  });
});

describe('report subject', () => {
  const base = { id: 'r', category: 'SPAM', description: 'd', reporter: { handle: 'vera' }, createdAt: '2026-12-16T01:00:00Z' };
  it('names the target user, or reads "Message report"', () => {
    expect(reportSubject({ ...base, targetUser: { handle: 'boris' } })).toBe('@boris');
    expect(reportSubject(base)).toBe('Message report');
  });
});
