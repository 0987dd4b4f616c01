import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Call } from '../core/protocol';
import { call, ME, person } from '../workspace/testing/fixtures';
import { IncomingCallCard } from './IncomingCallCard';

const BOB = person(2, 'Боб');
const CAROL = person(3, 'Кэрол');
// Rings until 10:00:45; the clock starts 43.5 s before that.
const ringing = call(1, BOB, [ME]);
const START = Date.parse('2026-01-01T10:00:01.500Z');

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout', 'Date'] });
  vi.setSystemTime(START);
});
afterEach(() => {
  vi.useRealTimers();
});

function renderCard(record: Call = ringing, busy = false) {
  const onAccept = vi.fn();
  const onDecline = vi.fn();
  const view = render(<IncomingCallCard call={record} busy={busy} onAccept={onAccept} onDecline={onDecline} />);
  return { ...view, onAccept, onDecline };
}

const dialog = () => screen.getByRole('dialog', { name: 'Боб' });
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('the incoming-call card', () => {
  it('is a modal dialog named after the caller, with the focus on it and no close button', () => {
    renderCard();
    expect(dialog().getAttribute('aria-modal')).toBe('true');
    expect(document.activeElement).toBe(dialog());
    expect(screen.getAllByRole('button').map((entry) => entry.textContent)).toEqual(['Отклонить', 'Принять']);
  });

  it.each<[string, Call, string]>([
    ['a direct call repeats the caller', ringing, 'Боб'],
    ['a group call says so', call(2, BOB, [ME, CAROL], { channel: { id: 'g', kind: 'GROUP_DIRECT', name: null } }), 'Групповой голосовой вызов'],
  ])('%s under the heading', (_name, record, line) => {
    renderCard(record);
    expect(dialog().querySelector('h2 + p')?.textContent).toBe(line);
  });

  it('counts down every second and at zero says the call is ending, with both answers disabled', () => {
    const { onAccept } = renderCard();
    expect(dialog().textContent).toContain('Входящий звонок · 0:44');
    act(() => vi.advanceTimersByTime(1000));
    expect(dialog().textContent).toContain('Входящий звонок · 0:43');
    act(() => vi.advanceTimersByTime(42_000));
    expect(dialog().textContent).toContain('Входящий звонок · 0:01');
    expect(button('Принять').disabled).toBe(false);
    act(() => vi.advanceTimersByTime(1000));
    expect(dialog().textContent).toContain('Завершаем вызов');
    expect(dialog().textContent).not.toContain('Входящий звонок');
    expect(button('Принять').disabled).toBe(true);
    expect(button('Отклонить').disabled).toBe(true);
    fireEvent.click(button('Принять'));
    expect(onAccept).not.toHaveBeenCalled();
    // It waits for the service: time going on changes nothing.
    act(() => vi.advanceTimersByTime(60_000));
    expect(dialog().textContent).toContain('Завершаем вызов');
  });

  it('starts at "Завершаем вызов" when the ringing is already over', () => {
    vi.setSystemTime(Date.parse('2026-01-01T10:05:00Z'));
    renderCard();
    expect(dialog().textContent).toContain('Завершаем вызов');
  });

  it('shows minutes for a long ring', () => {
    renderCard({ ...ringing, expiresAt: '2026-01-01T10:01:06.500Z' });
    expect(dialog().textContent).toContain('Входящий звонок · 1:05');
  });

  it('answers by its buttons, and while busy reads "Подключаем..." with both disabled', () => {
    const { onAccept, onDecline, rerender } = renderCard();
    fireEvent.click(button('Принять'));
    fireEvent.click(button('Отклонить'));
    expect(onAccept).toHaveBeenCalledTimes(1);
    expect(onDecline).toHaveBeenCalledTimes(1);
    rerender(<IncomingCallCard call={ringing} busy onAccept={onAccept} onDecline={onDecline} />);
    expect(button('Подключаем...').disabled).toBe(true);
    expect(button('Отклонить').disabled).toBe(true);
  });

  describe('keeps the keyboard inside while shown', () => {
    const tab = (shift = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Tab', shiftKey: shift });

    it.each<[string, boolean, string[]]>([
      ['Tab goes round the answers', false, ['Отклонить', 'Принять', 'Отклонить']],
      ['Shift+Tab goes round the other way', true, ['Принять', 'Отклонить', 'Принять']],
    ])('%s', (_name, shift, order) => {
      renderCard();
      const seen = order.map(() => {
        tab(shift);
        return document.activeElement?.textContent;
      });
      expect(seen).toEqual(order);
    });

    it('brings a focus that wandered outside back in', () => {
      const outside = document.createElement('button');
      outside.textContent = 'снаружи';
      document.body.append(outside);
      renderCard();
      outside.focus();
      tab();
      expect(document.activeElement?.textContent).toBe('Отклонить');
      outside.remove();
    });

    it('holds the focus on the card when no answer can be pressed', () => {
      vi.setSystemTime(Date.parse('2026-01-01T10:05:00Z'));
      renderCard();
      tab();
      expect(document.activeElement).toBe(dialog());
      tab(true);
      expect(document.activeElement).toBe(dialog());
    });

    it('gives the focus back where it was when the card goes', () => {
      const composer = document.createElement('textarea');
      document.body.append(composer);
      composer.focus();
      const { unmount } = renderCard();
      expect(document.activeElement).toBe(dialog());
      unmount();
      expect(document.activeElement).toBe(composer);
      composer.remove();
    });
  });
});
