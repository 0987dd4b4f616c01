import { describe, expect, it } from 'vitest';
import type { Call } from '../core/protocol';
import { call, ME, person } from '../workspace/testing/fixtures';
import {
  applyCallEvent,
  callTitle,
  countdownText,
  incomingCall,
  leaveRequestFor,
  putCallAtFront,
  readCalls,
  removeCall,
  ringRemainingMs,
  type LeaveRequest,
} from './calls';

const BOB = person(2, 'Боб');
const CAROL = person(3, 'Кэрол');
const ids = (calls: readonly Call[]) => calls.map((entry) => entry.id);

describe('callTitle', () => {
  const direct = call(1, ME, [BOB]);
  it.each<[string, Call, string, string]>([
    ['the conversation name wins', call(2, ME, [BOB], { channel: { id: 'x', kind: 'GROUP_DIRECT', name: 'Лётчики' } }), ME.id, 'Лётчики'],
    ['a direct call for the caller is the other person', direct, ME.id, 'Боб'],
    ['the same call for the recipient is the caller', direct, BOB.id, ME.displayName],
    ['an empty name counts as none', call(3, BOB, [ME, CAROL], { channel: { id: 'x', kind: 'GROUP_DIRECT', name: '' } }), ME.id, 'Боб, Кэрол'],
    ['nobody else gives the fixed title', call(4, ME, []), ME.id, 'Личный звонок'],
  ])('%s', (_name, record, own, title) => {
    expect(callTitle(record, own)).toBe(title);
  });
});

describe('open-calls list edits', () => {
  const a = call(1, ME, [BOB]);
  const b = call(2, BOB, [ME]);
  const aActive = { ...a, status: 'ACTIVE' as const };
  const aEnded = { ...a, status: 'ENDED' as const };

  it.each<[string, Call[], (list: Call[]) => Call[], string[], Call['status'] | null]>([
    ['put at front inserts first', [b], (list) => putCallAtFront(list, a), [a.id, b.id], 'RINGING'],
    ['put at front replaces the older copy', [b, a], (list) => putCallAtFront(list, aActive), [a.id, b.id], 'ACTIVE'],
    ['remove drops every copy', [a, b, a], (list) => removeCall(list, a.id), [b.id], null],
    ['an open status from an event goes first', [b, a], (list) => applyCallEvent(list, aActive), [a.id, b.id], 'ACTIVE'],
    ['a final status from an event removes', [a, b], (list) => applyCallEvent(list, aEnded), [b.id], null],
    ['a final status for an unknown call changes nothing', [b], (list) => applyCallEvent(list, aEnded), [b.id], null],
    // The event of the accept overtakes the accept's answer: the last to arrive decides.
    ['an answer after its event', [b], (list) => putCallAtFront(applyCallEvent(list, aActive), a), [a.id, b.id], 'RINGING'],
    ['an ending event after the answer', [b], (list) => applyCallEvent(putCallAtFront(list, aActive), aEnded), [b.id], null],
  ])('%s', (_name, start, edit, expected, statusOfA) => {
    const next = edit(start);
    expect(ids(next)).toEqual(expected);
    expect(next.find((entry) => entry.id === a.id)?.status ?? null).toBe(statusOfA);
  });
});

describe('the incoming call', () => {
  it.each<[string, Call[], string | null]>([
    ['none without calls', [], null],
    ['a ringing call waiting for me', [call(1, BOB, [ME])], call(1, BOB, [ME]).id],
    ['my own call is not incoming', [call(2, ME, [BOB])], null],
    ['an answered recipient has no card', [call(3, BOB, [ME], { status: 'ACTIVE', recipientStatus: ['ACCEPTED'] })], null],
    [
      'an active group call still rings for a pending recipient',
      [call(4, BOB, [CAROL, ME], { status: 'ACTIVE', recipientStatus: ['ACCEPTED', 'PENDING'] })],
      call(4, BOB, [CAROL, ME]).id,
    ],
    ['a finished call has no card', [call(5, BOB, [ME], { status: 'MISSED' })], null],
    ['the first of two', [call(6, BOB, [ME]), call(7, CAROL, [ME])], call(6, BOB, [ME]).id],
  ])('%s', (_name, calls, expected) => {
    expect(incomingCall(calls, ME.id)?.id ?? null).toBe(expected);
  });
});

describe('the countdown', () => {
  const expiresAt = '2026-01-01T10:00:45.000Z';
  const at = (iso: string) => Date.parse(iso);
  it.each<[string, number, string]>([
    ['a full minute and more', 65_000, '1:05'],
    ['a part of a second counts as a second', 44_001, '0:45'],
    ['exactly ten seconds', 10_000, '0:10'],
    ['the last part of a second', 1, '0:01'],
    ['zero', 0, '0:00'],
  ])('%s', (_name, remaining, text) => {
    expect(countdownText(remaining)).toBe(text);
  });

  it('counts from the service time of the end, never below zero', () => {
    expect(ringRemainingMs(expiresAt, at('2026-01-01T10:00:00.000Z'))).toBe(45_000);
    expect(ringRemainingMs(expiresAt, at('2026-01-01T10:01:00.000Z'))).toBe(0);
  });
});

describe('what leaving a held call asks of the service', () => {
  it.each<[string, Call | null, LeaveRequest]>([
    ['no call', null, null],
    ['the caller of a ringing call cancels', call(1, ME, [BOB]), 'cancel'],
    ['a recipient of a ringing call sends nothing', call(2, BOB, [ME]), null],
    ['an active call is left, by the caller too', call(3, ME, [BOB], { status: 'ACTIVE' }), 'leave'],
    ['a finished call sends nothing', call(4, ME, [BOB], { status: 'ENDED' }), null],
  ])('%s', (_name, held, request) => {
    expect(leaveRequestFor(held, ME.id)).toBe(request);
  });
});

describe('reading the open-calls answer', () => {
  it('keeps the records that pass and refuses an answer that is not a list', () => {
    expect(ids(readCalls([call(1, ME, [BOB]), { id: 'broken' }]))).toEqual([call(1, ME, [BOB]).id]);
    expect(() => readCalls({ calls: [] })).toThrow('Некорректный ответ сервера');
  });
});
