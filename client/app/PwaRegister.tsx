import { useEffect } from 'react';
import { hasHostBridge } from '../core/host';
import { BUILD_MARKER_KEY, readSetting, writeSetting } from '../core/offline/settings';

export const BUILD_CHECK_INTERVAL_MS = 60_000;
const CACHE_PREFIX = 'ostrel-';

let reloaded = false;

/** Reloads the page, at most once per document. */
function reloadOnce(reload: () => void): void {
  if (reloaded) return;
  reloaded = true;
  reload();
}

async function deleteInterfaceCaches(): Promise<void> {
  if (typeof caches === 'undefined') return;
  const names = await caches.keys();
  await Promise.all(names.filter((name) => name.startsWith(CACHE_PREFIX)).map((name) => caches.delete(name)));
}

/**
 * Compares the build marker of "/app/" (its etag, or else last-modified) with
 * the stored one; a new build clears the interface's caches and reloads.
 */
export async function checkBuild(reload: () => void = () => window.location.reload()): Promise<void> {
  try {
    const response = await fetch('/app/', { cache: 'no-store', credentials: 'same-origin' });
    if (!response.ok) return;
    const marker = response.headers.get('etag') ?? response.headers.get('last-modified');
    if (!marker) return;
    const previous = readSetting(BUILD_MARKER_KEY);
    writeSetting(BUILD_MARKER_KEY, marker);
    if (previous !== null && previous !== marker) {
      await deleteInterfaceCaches();
      reloadOnce(reload);
    }
  } catch {
    // the next check runs on schedule
  }
}

/**
 * In browsers only: registers the offline cache worker, reloads once when a
 * new worker takes over a controlled page, and watches for new builds.
 * Returns the function that stops the watch.
 */
export function startPwa(reload: () => void = () => window.location.reload()): () => void {
  if (typeof navigator === 'undefined' || !('serviceWorker' in navigator) || hasHostBridge()) return () => {};
  const container = navigator.serviceWorker;
  const wasControlled = container.controller != null;
  const onControllerChange = () => {
    if (wasControlled) reloadOnce(reload);
  };
  container.addEventListener('controllerchange', onControllerChange);
  container
    .register('/sw.js', { updateViaCache: 'none' })
    .then((registration) => registration.update())
    .catch(() => undefined);

  const check = () => void checkBuild(reload);
  check();
  const timer = setInterval(check, BUILD_CHECK_INTERVAL_MS);
  window.addEventListener('focus', check);
  return () => {
    clearInterval(timer);
    window.removeEventListener('focus', check);
    container.removeEventListener('controllerchange', onControllerChange);
  };
}

/** Mounted once on every page; renders nothing. */
export function PwaRegister() {
  useEffect(() => startPwa(), []);
  return null;
}
