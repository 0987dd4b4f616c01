// Small settings kept in the page's local key-value storage. Storage may be
// unavailable or full (private modes, quotas): reads then yield nothing and
// writes are dropped, never failing the caller.

export const THEME_KEY = 'ostrel-theme';
export const MEDIA_PREFERENCES_KEY = 'ostrel:media-preferences';
export const BUILD_MARKER_KEY = 'ostrel-build-marker';

export function readSetting(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Stores a setting; true when it was stored. */
export function writeSetting(key: string, value: string): boolean {
  try {
    if (!globalThis.localStorage) return false;
    globalThis.localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export type Theme = 'light' | 'dark';

/** The stored theme: "light" only when stored so; dark otherwise. */
export function readTheme(): Theme {
  return readSetting(THEME_KEY) === 'light' ? 'light' : 'dark';
}

/** Shows a theme by the root element's `data-theme` attribute. */
export function applyTheme(theme: Theme): void {
  document.documentElement.setAttribute('data-theme', theme);
}

export function storeTheme(theme: Theme): void {
  writeSetting(THEME_KEY, theme);
}
