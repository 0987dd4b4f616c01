import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  DEFAULT_MEDIA_PREFERENCES,
  MEDIA_PREFERENCES_EVENT,
  readMediaPreferences,
  subscribeMediaPreferences,
  writeMediaPreferences,
  type MediaPreferences,
} from './mediaPreferences';
import { MEDIA_PREFERENCES_KEY, readTheme, THEME_KEY } from './settings';

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('media preferences', () => {
  it.each<[string, string | null, MediaPreferences]>([
    ['missing', null, { ...DEFAULT_MEDIA_PREFERENCES }],
    ['unreadable JSON', '{nope', { ...DEFAULT_MEDIA_PREFERENCES }],
    ['not an object', '[1,2]', { ...DEFAULT_MEDIA_PREFERENCES }],
    ['null', 'null', { ...DEFAULT_MEDIA_PREFERENCES }],
    [
      'unknown mode and too strong suppression',
      '{"inputMode":"foo","noiseSuppression":250}',
      { ...DEFAULT_MEDIA_PREFERENCES, inputMode: 'voice', noiseSuppression: 100 },
    ],
    [
      'negative suppression, ids not text',
      '{"inputDeviceId":7,"outputDeviceId":null,"inputMode":"ptt","noiseSuppression":-3}',
      { inputDeviceId: 'default', outputDeviceId: 'default', inputMode: 'ptt', noiseSuppression: 0 },
    ],
    [
      'suppression as text',
      '{"inputDeviceId":"mic-2","outputDeviceId":"spk","noiseSuppression":"70"}',
      { inputDeviceId: 'mic-2', outputDeviceId: 'spk', inputMode: 'voice', noiseSuppression: 50 },
    ],
    ['fraction kept', '{"noiseSuppression":12.5}', { ...DEFAULT_MEDIA_PREFERENCES, noiseSuppression: 12.5 }],
  ])('reads %s', (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(MEDIA_PREFERENCES_KEY, stored);
    expect(readMediaPreferences()).toEqual(expected);
  });

  it('stores the whole object and announces it in the page', () => {
    const heard: MediaPreferences[] = [];
    const raw: unknown[] = [];
    const unsubscribe = subscribeMediaPreferences((preferences) => heard.push(preferences));
    const listener = (event: Event) => raw.push((event as CustomEvent).detail);
    window.addEventListener(MEDIA_PREFERENCES_EVENT, listener);
    const next: MediaPreferences = { inputDeviceId: 'a', outputDeviceId: 'b', inputMode: 'ptt', noiseSuppression: 80 };
    writeMediaPreferences(next);
    unsubscribe();
    writeMediaPreferences({ ...next, noiseSuppression: 10 });
    window.removeEventListener(MEDIA_PREFERENCES_EVENT, listener);

    expect(JSON.parse(localStorage.getItem(MEDIA_PREFERENCES_KEY)!)).toEqual({ ...next, noiseSuppression: 10 });
    expect(heard).toEqual([next]);
    expect(raw).toEqual([next, { ...next, noiseSuppression: 10 }]);
    expect(readMediaPreferences()).toEqual({ ...next, noiseSuppression: 10 });
  });

  it('still announces when storage refuses the write', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    const heard: MediaPreferences[] = [];
    const unsubscribe = subscribeMediaPreferences((preferences) => heard.push(preferences));
    writeMediaPreferences({ ...DEFAULT_MEDIA_PREFERENCES, inputMode: 'ptt' });
    unsubscribe();
    expect(heard).toHaveLength(1);
  });
});

describe('theme setting', () => {
  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['LIGHT', 'dark'],
    ['', 'dark'],
  ])('reads stored %j as %s', (stored, expected) => {
    localStorage.setItem(THEME_KEY, stored);
    expect(readTheme()).toBe(expected);
  });

  it('reads dark when storage cannot be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(readTheme()).toBe('dark');
  });
});
