// Offline cache worker (browsers only; the desktop host never registers it).
'use strict';

const CACHE_NAME = 'ostrel-static-v4';
const CACHE_PREFIX = 'ostrel-';
const OFFLINE_PAGE = '/offline.html';
const PRECACHED = [OFFLINE_PAGE, '/brand-mark.svg', '/offline.js'];
// Vite puts every bundle and stylesheet here under a content-hashed name.
const STATIC_DIR = '/assets/';

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches
      .open(CACHE_NAME)
      .then((cache) => cache.addAll(PRECACHED))
      .then(() => self.skipWaiting()),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) =>
        Promise.all(
          names
            .filter((name) => name.startsWith(CACHE_PREFIX) && name !== CACHE_NAME)
            .map((name) => caches.delete(name)),
        ),
      )
      .then(() => self.clients.claim()),
  );
});

function isNavigationData(url) {
  return url.pathname.endsWith('.txt');
}

function isStatic(url) {
  return url.pathname.startsWith(STATIC_DIR) || PRECACHED.includes(url.pathname);
}

async function fromCacheOrNetwork(request) {
  const cache = await caches.open(CACHE_NAME);
  const cached = await cache.match(request);
  if (cached) return cached;
  const response = await fetch(request);
  if (response.ok) {
    await cache.put(request, response.clone()).catch(() => undefined);
  }
  return response;
}

async function navigate(request) {
  try {
    return await fetch(request);
  } catch (error) {
    const cache = await caches.open(CACHE_NAME);
    const offline = await cache.match(OFFLINE_PAGE);
    if (offline) return offline;
    throw error;
  }
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  // Navigation data must always match the deployed scripts: never from the cache.
  if (isNavigationData(url)) return;
  if (request.mode === 'navigate') {
    event.respondWith(navigate(request));
    return;
  }
  if (isStatic(url)) {
    event.respondWith(fromCacheOrNetwork(request));
  }
});
