import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const UPDATE = { rid: 3, currentVersion: '0.1.0', version: '0.2.0', date: null, body: '', rawJson: {} };

type Handler = (args?: Record<string, unknown>) => unknown;

/** A stand-in for the host's bridge: each command answered by a handler, calls recorded. */
function installBridge(handlers: Record<string, Handler>) {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args });
    const handler = handlers[cmd];
    if (!handler) throw `command ${cmd} not allowed`;
    return handler(args);
  });
  class Channel {
    onmessage = () => {};
  }
  window.__OSTREL_HOST__ = Object.freeze({ invoke, Channel });
  return calls;
}

/** Each call is a freshly loaded document. */
async function freshDocument() {
  vi.resetModules();
  return (await import('./DesktopUpdater')).DesktopUpdater;
}

const banner = () => screen.queryByText('DESKTOP UPDATE');

beforeEach(() => {
  delete window.__OSTREL_HOST__;
});
afterEach(() => {
  cleanup();
  // The test's document goes: its listeners run now rather than in the next test.
  window.dispatchEvent(new Event('pagehide'));
  delete window.__OSTREL_HOST__;
});

describe('DesktopUpdater', () => {
  it('in a browser shows nothing and sends nothing', async () => {
    const DesktopUpdater = await freshDocument();
    const { container } = render(<DesktopUpdater />);
    await act(async () => {});
    expect(container.innerHTML).toBe('');
  });

  it.each([
    ['no update', () => null],
    ['a failed check', () => Promise.reject('the update server answered with status 500')],
    ['an unreadable answer', () => 'yes'],
  ])('shows nothing after %s', async (_name, check) => {
    const calls = installBridge({ 'plugin:updater|check': check });
    const DesktopUpdater = await freshDocument();
    const { container } = render(<DesktopUpdater />);
    await waitFor(() => expect(calls).toHaveLength(1));
    await act(async () => {});
    expect(container.innerHTML).toBe('');
  });

  it('offers a found update with the exact texts', async () => {
    const calls = installBridge({ 'plugin:updater|check': () => UPDATE });
    const DesktopUpdater = await freshDocument();
    render(<DesktopUpdater />);
    const title = await screen.findByText((_, element) => element?.tagName === 'STRONG');
    expect(title.textContent).toBe('Ostrel 0.2.0 готов');
    expect(banner()).not.toBeNull();
    expect((screen.getByRole('button', { name: 'Установить и перезапустить' }) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByRole('button', { name: 'Отложить обновление' }).textContent).toBe('Позже');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(calls).toEqual([{ cmd: 'plugin:updater|check', args: undefined }]);
  });

  it('checks once per document and "Позже" hides the banner until the next document', async () => {
    const calls = installBridge({ 'plugin:updater|check': () => UPDATE });
    const DesktopUpdater = await freshDocument();
    const first = render(<DesktopUpdater />);
    await waitFor(() => expect(banner()).not.toBeNull());
    first.unmount();
    // Another page of the same document: the held update, no second check.
    render(<DesktopUpdater />);
    await waitFor(() => expect(banner()).not.toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'Отложить обновление' }));
    expect(banner()).toBeNull();
    cleanup();
    render(<DesktopUpdater />);
    await act(async () => {});
    expect(banner()).toBeNull();
    expect(calls.filter((c) => c.cmd === 'plugin:updater|check')).toHaveLength(1);

    cleanup();
    const Reloaded = await freshDocument();
    render(<Reloaded />);
    await waitFor(() => expect(banner()).not.toBeNull());
    expect(calls.filter((c) => c.cmd === 'plugin:updater|check')).toHaveLength(2);
  });

  it('installs, then restarts the host', async () => {
    let finish: () => void = () => {};
    const calls = installBridge({
      'plugin:updater|check': () => UPDATE,
      'plugin:updater|download_and_install': () => new Promise<void>((done) => (finish = done)),
      'plugin:process|restart': () => new Promise(() => {}),
    });
    const DesktopUpdater = await freshDocument();
    render(<DesktopUpdater />);
    fireEvent.click(await screen.findByRole('button', { name: 'Установить и перезапустить' }));
    const busy = await screen.findByRole('button', { name: 'Устанавливаем...' });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(busy);
    finish();
    await waitFor(() => expect(calls.map((c) => c.cmd)).toContain('plugin:process|restart'));
    const install = calls.filter((c) => c.cmd === 'plugin:updater|download_and_install');
    expect(install).toHaveLength(1);
    expect(install[0]!.args).toMatchObject({ rid: 3 });
    expect(install[0]!.args!.onEvent).toBeDefined();
    // An installed update is not released when the document goes.
    window.dispatchEvent(new Event('pagehide'));
    await act(async () => {});
    expect(calls.map((c) => c.cmd)).not.toContain('plugin:resources|close');
  });

  it('shows the failure text, keeps the banner and allows another try', async () => {
    let attempts = 0;
    const calls = installBridge({
      'plugin:updater|check': () => UPDATE,
      'plugin:updater|download_and_install': () => {
        attempts += 1;
        return Promise.reject("the update's signature is not valid: the signature was made with key A");
      },
    });
    const DesktopUpdater = await freshDocument();
    render(<DesktopUpdater />);
    fireEvent.click(await screen.findByRole('button', { name: 'Установить и перезапустить' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Обновление не установлено');
    const again = screen.getByRole('button', { name: 'Установить и перезапустить' });
    expect((again as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(again);
    await waitFor(() => expect(attempts).toBe(2));
    expect(banner()).not.toBeNull();
    expect(calls.map((c) => c.cmd)).not.toContain('plugin:process|restart');
  });

  it('releases a found update when the document goes', async () => {
    const calls = installBridge({ 'plugin:updater|check': () => UPDATE, 'plugin:resources|close': () => null });
    const DesktopUpdater = await freshDocument();
    render(<DesktopUpdater />);
    await waitFor(() => expect(banner()).not.toBeNull());
    window.dispatchEvent(new Event('pagehide'));
    await waitFor(() => expect(calls.at(-1)).toEqual({ cmd: 'plugin:resources|close', args: { rid: 3 } }));
  });
});
