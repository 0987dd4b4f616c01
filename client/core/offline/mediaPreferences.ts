import { MEDIA_PREFERENCES_KEY, readSetting, writeSetting } from './settings';

/** The stored audio preferences of the voice room. */
export interface MediaPreferences {
  inputDeviceId: string;
  outputDeviceId: string;
  inputMode: 'voice' | 'ptt';
  /** 0 to 100. */
  noiseSuppression: number;
}

/** Name of the in-page event announcing new preferences; its detail is the whole object. */
export const MEDIA_PREFERENCES_EVENT = 'ostrel:media-preferences';

export const DEFAULT_MEDIA_PREFERENCES: Readonly<MediaPreferences> = Object.freeze({
  inputDeviceId: 'default',
  outputDeviceId: 'default',
  inputMode: 'voice',
  noiseSuppression: 50,
});

/** Turns any stored value into valid preferences, field by field. */
export function normaliseMediaPreferences(value: unknown): MediaPreferences {
  const stored: Record<string, unknown> =
    value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const suppression = stored.noiseSuppression;
  return {
    inputDeviceId: typeof stored.inputDeviceId === 'string' ? stored.inputDeviceId : 'default',
    outputDeviceId: typeof stored.outputDeviceId === 'string' ? stored.outputDeviceId : 'default',
    inputMode: stored.inputMode === 'ptt' ? 'ptt' : 'voice',
    noiseSuppression:
      typeof suppression === 'number' && Number.isFinite(suppression) ? Math.min(100, Math.max(0, suppression)) : 50,
  };
}

export function readMediaPreferences(): MediaPreferences {
  const raw = readSetting(MEDIA_PREFERENCES_KEY);
  if (raw === null) return normaliseMediaPreferences({});
  try {
    return normaliseMediaPreferences(JSON.parse(raw));
  } catch {
    return { ...DEFAULT_MEDIA_PREFERENCES };
  }
}

/** Stores the whole object and announces it to the page (a voice room already open picks it up). */
export function writeMediaPreferences(preferences: MediaPreferences): MediaPreferences {
  const next = normaliseMediaPreferences(preferences);
  writeSetting(MEDIA_PREFERENCES_KEY, JSON.stringify(next));
  window.dispatchEvent(new CustomEvent<MediaPreferences>(MEDIA_PREFERENCES_EVENT, { detail: next }));
  return next;
}

/** Calls `listener` with every new set of preferences written in this page; returns the unsubscribe. */
export function subscribeMediaPreferences(listener: (preferences: MediaPreferences) => void): () => void {
  const handler = (event: Event) => listener((event as CustomEvent<MediaPreferences>).detail);
  window.addEventListener(MEDIA_PREFERENCES_EVENT, handler);
  return () => window.removeEventListener(MEDIA_PREFERENCES_EVENT, handler);
}
