import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SystemNotifications } from './NotificationPrompt';
import {
  chatAddress,
  initialNotificationState,
  presentNotification,
  readServiceNotification,
} from './systemNotifications';

const gatewayHandlers = new Map<string, (payload?: unknown) => void>();
vi.mock('../core/gateway', () => ({
  connectGateway: () => ({
    on: (event: string, handler: (payload?: unknown) => void) => gatewayHandlers.set(event, handler),
    off: (event: string) => gatewayHandlers.delete(event),
  }),
}));

class FakeNotification {
  static permission: NotificationPermission = 'default';
  static requestPermission = vi.fn(async () => FakeNotification.permission);
  static shown: FakeNotification[] = [];
  onclick: (() => void) | null = null;
  close = vi.fn();
  constructor(
    readonly title: string,
    readonly options: NotificationOptions,
  ) {
    FakeNotification.shown.push(this);
  }
}

let visibility: DocumentVisibilityState = 'visible';
const hostCalls: string[] = [];

function installHost(answers: Record<string, unknown>) {
  Object.defineProperty(window, '__OSTREL_HOST__', {
    configurable: true,
    value: {
      invoke: async (cmd: string) => {
        hostCalls.push(cmd);
        return answers[cmd];
      },
    },
  });
}

beforeEach(() => {
  // The host's notification module keeps the page's permission: a fresh one per test.
  vi.resetModules();
  visibility = 'visible';
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
  Object.defineProperty(window, 'Notification', { configurable: true, writable: true, value: FakeNotification });
  FakeNotification.permission = 'default';
  FakeNotification.shown = [];
  hostCalls.length = 0;
  gatewayHandlers.clear();
});

afterEach(() => {
  cleanup();
  delete (window as { __OSTREL_HOST__?: unknown }).__OSTREL_HOST__;
});

describe('reading a service notification', () => {
  it.each([
    [{ title: 'Вера', body: 'Привет', data: { channelId: 'c1' } }, { title: 'Вера', body: 'Привет', channelId: 'c1' }],
    [{ title: 'Вера', body: '', data: { channelId: 5 } }, { title: 'Вера', body: '' }],
    [{ title: 'Вера', body: 'x' }, { title: 'Вера', body: 'x' }],
    [{ title: 'Вера' }, undefined],
    [{ body: 'x', title: 1 }, undefined],
    [null, undefined],
    ['text', undefined],
  ])('%j', (payload, expected) => {
    expect(readServiceNotification(payload)).toEqual(expected);
  });
});

describe('the starting state', () => {
  it('is "default" inside the host, the browser permission elsewhere, "denied" with no facility', () => {
    FakeNotification.permission = 'granted';
    expect(initialNotificationState()).toBe('granted');
    installHost({});
    expect(initialNotificationState()).toBe('default');
    delete (window as { __OSTREL_HOST__?: unknown }).__OSTREL_HOST__;
    delete (window as { Notification?: unknown }).Notification;
    expect(initialNotificationState()).toBe('denied');
  });
});

describe('presenting a notification', () => {
  const open = vi.fn();
  beforeEach(() => open.mockReset());

  it('shows nothing while the page is visible, even unfocused', async () => {
    FakeNotification.permission = 'granted';
    await presentNotification({ title: 'Вера', body: 'Привет' }, open);
    expect(FakeNotification.shown).toEqual([]);
  });

  it('shows a browser notification when hidden and granted; a click opens the channel', async () => {
    visibility = 'hidden';
    const focus = vi.spyOn(window, 'focus').mockImplementation(() => {});
    FakeNotification.permission = 'granted';
    await presentNotification({ title: 'Вера', body: 'Привет', channelId: 'a b' }, open);
    const [shown] = FakeNotification.shown;
    expect([shown?.title, shown?.options]).toEqual(['Вера', { body: 'Привет', icon: '/brand-mark.svg' }]);
    shown?.onclick?.();
    expect(focus).toHaveBeenCalled();
    expect(open).toHaveBeenCalledWith('/app/?channelId=a%20b&mode=chat');
    expect(chatAddress('c1')).toBe('/app/?channelId=c1&mode=chat');
  });

  it('shows nothing in a browser without permission, and a click without a channel only focuses', async () => {
    visibility = 'hidden';
    FakeNotification.permission = 'denied';
    await presentNotification({ title: 'Вера', body: 'Привет' }, open);
    expect(FakeNotification.shown).toEqual([]);
    FakeNotification.permission = 'granted';
    await presentNotification({ title: 'Вера', body: 'Привет' }, open);
    FakeNotification.shown[0]?.onclick?.();
    expect(open).not.toHaveBeenCalled();
  });

  it('goes through the host inside it, once the page may notify', async () => {
    visibility = 'hidden';
    installHost({ 'plugin:notification|request_permission': 'granted' });
    await presentNotification({ title: 'Вера', body: 'Привет' }, open);
    expect(hostCalls).toEqual([]); // the page's permission is still "denied"
    const host = await import('../core/hostNotifications');
    await host.requestPermission();
    await presentNotification({ title: 'Вера', body: 'Привет' }, open);
    expect(hostCalls).toEqual(['plugin:notification|request_permission', 'plugin:notification|notify']);
    expect(FakeNotification.shown).toEqual([]);
  });
});

describe('the prompt', () => {
  const renderPrompt = () =>
    render(
      <MemoryRouter>
        <SystemNotifications />
      </MemoryRouter>,
    );

  it('is shown in a browser while undecided and goes with the answer', async () => {
    FakeNotification.requestPermission.mockResolvedValueOnce('granted');
    renderPrompt();
    fireEvent.click(screen.getByRole('button', { name: /Включить системные уведомления/ }));
    await waitFor(() => expect(screen.queryByRole('button')).toBeNull());
    expect(screen.queryByText('NOTIFY')).toBeNull();
  });

  it('stays while the browser answers "default", and is absent once decided', async () => {
    FakeNotification.requestPermission.mockResolvedValueOnce('default');
    renderPrompt();
    fireEvent.click(screen.getByRole('button', { name: /Включить системные уведомления/ }));
    await waitFor(() => expect(FakeNotification.requestPermission).toHaveBeenCalled());
    expect(screen.getByText('NOTIFY')).toBeTruthy();
    cleanup();
    FakeNotification.permission = 'denied';
    renderPrompt();
    expect(screen.queryByRole('button')).toBeNull();
  });

  it('is shown at every start in the host and asks the host once pressed', async () => {
    installHost({ 'plugin:notification|request_permission': 'granted' });
    renderPrompt();
    fireEvent.click(screen.getByRole('button', { name: /Включить системные уведомления/ }));
    await waitFor(() => expect(screen.queryByRole('button')).toBeNull());
    expect(hostCalls).toContain('plugin:notification|request_permission');
  });

  it('turns gateway notifications into system notifications while hidden', async () => {
    FakeNotification.permission = 'granted';
    renderPrompt();
    visibility = 'hidden';
    gatewayHandlers.get('notification:created')?.({ title: 'Борис', body: 'Звонок' });
    gatewayHandlers.get('notification:created')?.({ nonsense: true });
    await waitFor(() => expect(FakeNotification.shown.map((n) => n.title)).toEqual(['Борис']));
  });
});
