import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { queueMessage, readUnsent, saveDraft, setOfflineUser } from '../core/offline/store';
import { BUILD_MARKER_KEY, THEME_KEY } from '../core/offline/settings';
import { RecoveryBoundary } from './RecoveryBoundary';
import { ThemeToggle } from './ThemeToggle';

afterEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete (window as { __OSTREL_HOST__?: unknown }).__OSTREL_HOST__;
});

/** The word the switch shows: its icon, drawn by the stylesheet from data-icon. */
const shownWord = (button: HTMLElement) => button.querySelector('[data-icon]')?.getAttribute('data-icon');

describe('theme switch', () => {
  it.each([
    [null, 'dark', 'Включить светлую тему', 'Sun'],
    ['light', 'light', 'Включить тёмную тему', 'Moon'],
    ['purple', 'dark', 'Включить светлую тему', 'Sun'],
  ])('with %j stored shows the %s theme', (stored, theme, label, word) => {
    if (stored) localStorage.setItem(THEME_KEY, stored);
    render(<ThemeToggle />);
    expect(document.documentElement.getAttribute('data-theme')).toBe(theme);
    const button = screen.getByRole('button', { name: label });
    expect(shownWord(button)).toBe(word);
  });

  it('flips, stores, and ignores a storage that refuses', () => {
    render(<ThemeToggle />);
    fireEvent.click(screen.getByRole('button', { name: 'Включить светлую тему' }));
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(localStorage.getItem(THEME_KEY)).toBe('light');
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    fireEvent.click(screen.getByRole('button', { name: 'Включить тёмную тему' }));
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(shownWord(screen.getByRole('button', { name: 'Включить светлую тему' }))).toBe('Sun');
  });
});

describe('recovery screen', () => {
  let broken = true;
  function Fragile() {
    if (broken) throw Object.assign(new Error('state is stale'), { digest: 'abc123' });
    return <p>экран открыт</p>;
  }

  beforeEach(() => {
    broken = true;
    globalThis.indexedDB = new IDBFactory();
  });

  it('shows the card with the details and renders the screen again on "Повторить"', () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(
      <RecoveryBoundary>
        <Fragile />
      </RecoveryBoundary>,
    );
    expect(screen.getByText('RECOVERY')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Не удалось открыть экран' })).toBeTruthy();
    expect(
      screen.getByText(
        'Состояние клиента могло устареть после обновления. Попробуйте восстановить экран или загрузить свежую версию приложения.',
      ),
    ).toBeTruthy();
    expect(screen.getByText('Технические детали').tagName).toBe('SUMMARY');
    expect(screen.getByText(/state is stale/).textContent).toBe('state is stale\nКод: abc123');
    expect(log.mock.calls.some(([first]) => first === 'Ostrel client error')).toBe(true);

    broken = false;
    fireEvent.click(screen.getByRole('button', { name: 'Повторить' }));
    expect(screen.getByText('экран открыт')).toBeTruthy();
  });

  it('"Обновить клиент" wipes caches, workers and the offline database, even when the deletion is blocked, then reloads', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const deleted: string[] = [];
    vi.stubGlobal('caches', {
      keys: async () => ['ostrel-static-v4', 'ostrel-old', 'someone-else'],
      delete: async (name: string) => {
        deleted.push(name);
        return true;
      },
    });
    const unregister = vi.fn(async () => true);
    Object.defineProperty(navigator, 'serviceWorker', {
      configurable: true,
      value: { getRegistrations: async () => [{ unregister }, { unregister: async () => Promise.reject(new Error('no')) }] },
    });
    setOfflineUser('u1');
    await saveDraft('c', 'x');
    // a connection that never closes blocks the deletion
    const holder = await new Promise<IDBDatabase>((resolve) => {
      const request = indexedDB.open('ostrel-offline-v1');
      request.onsuccess = () => resolve(request.result);
    });
    const reload = vi.fn();
    render(
      <RecoveryBoundary reload={reload}>
        <Fragile />
      </RecoveryBoundary>,
    );
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Обновить клиент' })));
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1));
    expect(deleted.sort()).toEqual(['ostrel-old', 'ostrel-static-v4']);
    expect(unregister).toHaveBeenCalled();
    holder.close();
    delete (navigator as { serviceWorker?: unknown }).serviceWorker;
    setOfflineUser(null);
  });

  it.each([
    ['agrees', true, 0],
    ['declines: the offline database stays', false, 1],
  ])('"Обновить клиент" asks before deleting unsent messages; the user %s', async (_case, agree, left) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    globalThis.indexedDB = new IDBFactory();
    setOfflineUser('u1');
    await queueMessage({ channelId: 'c', clientId: '00000000-0000-4000-8000-000000000001', content: 'x', createdAt: '2026-12-15T10:00:00.000Z' });
    setOfflineUser(null);
    const confirm = vi.fn((_question: string) => agree);
    vi.stubGlobal('confirm', confirm);
    const reload = vi.fn();
    render(
      <RecoveryBoundary reload={reload}>
        <Fragile />
      </RecoveryBoundary>,
    );
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Обновить клиент' })));
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1));
    expect(confirm.mock.calls[0]![0]).toContain('Неотправленных сообщений: 1.');
    expect(await readUnsent(null)).toHaveLength(left);
  });
});

describe('build check and cache worker', () => {
  function fakeWorkerContainer(controlled: boolean) {
    const listeners = new Map<string, () => void>();
    const container = {
      controller: controlled ? {} : null,
      register: vi.fn(async () => ({ update: vi.fn(async () => undefined) })),
      addEventListener: (name: string, listener: () => void) => listeners.set(name, listener),
      removeEventListener: (name: string) => listeners.delete(name),
      fire: (name: string) => listeners.get(name)?.(),
    };
    Object.defineProperty(navigator, 'serviceWorker', { configurable: true, value: container });
    return container;
  }

  function serveApp(headers: () => Record<string, string> | 'fail') {
    const fetch = vi.fn(async () => {
      const answer = headers();
      if (answer === 'fail') throw new TypeError('Failed to fetch');
      return new Response('<html></html>', { status: 200, headers: answer });
    });
    vi.stubGlobal('fetch', fetch);
    return fetch;
  }

  // Each test is a fresh page: the reload happens at most once per page.
  let checkBuild: typeof import('./PwaRegister').checkBuild;
  let startPwa: typeof import('./PwaRegister').startPwa;
  beforeEach(async () => {
    vi.resetModules();
    ({ checkBuild, startPwa } = await import('./PwaRegister'));
  });

  afterEach(() => {
    delete (navigator as { serviceWorker?: unknown }).serviceWorker;
  });

  it('never registers a worker or writes the marker inside the desktop host', async () => {
    (window as { __OSTREL_HOST__?: unknown }).__OSTREL_HOST__ = { invoke: async () => undefined };
    const container = fakeWorkerContainer(false);
    const fetch = serveApp(() => ({ etag: '"1"' }));
    const stop = startPwa(vi.fn());
    await new Promise((resolve) => setTimeout(resolve, 10));
    stop();
    expect(container.register).not.toHaveBeenCalled();
    expect(fetch).not.toHaveBeenCalled();
    expect(localStorage.getItem(BUILD_MARKER_KEY)).toBeNull();
  });

  it('registers the worker bypassing the HTTP cache and reloads once when a new one takes over a controlled page', async () => {
    const container = fakeWorkerContainer(true);
    serveApp(() => ({ etag: '"1"' }));
    const reload = vi.fn();
    const stop = startPwa(reload);
    await vi.waitFor(() => expect(container.register).toHaveBeenCalledWith('/sw.js', { updateViaCache: 'none' }));
    container.fire('controllerchange');
    container.fire('controllerchange');
    stop();
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('stores the marker, and on a new build clears the interface caches and reloads', async () => {
    let etag: Record<string, string> | 'fail' = { etag: '"build-1"' };
    const fetch = serveApp(() => etag);
    const deleted: string[] = [];
    vi.stubGlobal('caches', {
      keys: async () => ['ostrel-static-v4', 'other'],
      delete: async (name: string) => deleted.push(name) > 0,
    });
    const reload = vi.fn();

    await checkBuild(reload);
    expect(fetch).toHaveBeenCalledWith('/app/', expect.objectContaining({ cache: 'no-store' }));
    expect(localStorage.getItem(BUILD_MARKER_KEY)).toBe('"build-1"');
    expect(reload).not.toHaveBeenCalled();

    etag = 'fail';
    await checkBuild(reload);
    etag = {};
    await checkBuild(reload);
    expect(localStorage.getItem(BUILD_MARKER_KEY)).toBe('"build-1"');

    etag = { 'last-modified': 'Tue, 15 Dec 2026 12:00:00 GMT' };
    await checkBuild(reload);
    expect(localStorage.getItem(BUILD_MARKER_KEY)).toBe('Tue, 15 Dec 2026 12:00:00 GMT');
    expect(deleted).toEqual(['ostrel-static-v4']);
    expect(reload).toHaveBeenCalledTimes(1);

    etag = { etag: '"build-3"' };
    await checkBuild(reload);
    expect(reload).toHaveBeenCalledTimes(1); // at most once per page
  });
});
