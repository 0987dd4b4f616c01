import { OFFLINE_DB_NAME } from '../core/offline/store';
import { mayDiscardUnsent } from '../core/offline/unsent';

const CACHE_PREFIX = 'ostrel-';

async function deleteInterfaceCaches(): Promise<void> {
  if (typeof caches === 'undefined') return;
  const names = await caches.keys();
  await Promise.all(names.filter((name) => name.startsWith(CACHE_PREFIX)).map((name) => caches.delete(name)));
}

async function unregisterWorkers(): Promise<void> {
  if (typeof navigator === 'undefined' || !('serviceWorker' in navigator)) return;
  const registrations = await navigator.serviceWorker.getRegistrations();
  await Promise.all(registrations.map((registration) => registration.unregister()));
}

/** Deletes the offline database; a refused or blocked deletion counts as done. */
function deleteOfflineDatabase(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof indexedDB === 'undefined' || !indexedDB) {
      resolve();
      return;
    }
    try {
      const request = indexedDB.deleteDatabase(OFFLINE_DB_NAME);
      request.onsuccess = () => resolve();
      request.onerror = () => resolve();
      request.onblocked = () => resolve();
    } catch {
      resolve();
    }
  });
}

/**
 * Wipes what the interface keeps in the browser (its caches, cache workers and
 * the offline database), waiting for all three whatever their outcome. Unsent
 * messages are never wiped without a word: when there are any, the user is
 * asked first, and a "no" keeps the offline database.
 */
export async function wipeClientState(): Promise<void> {
  const keepOfflineData = !(await mayDiscardUnsent(null));
  await Promise.allSettled([
    deleteInterfaceCaches(),
    unregisterWorkers(),
    keepOfflineData ? Promise.resolve() : deleteOfflineDatabase(),
  ]);
}
