// @vitest-environment node
import { readFileSync } from 'node:fs';
import { runInNewContext } from 'node:vm';
import { describe, expect, it, vi } from 'vitest';

const read = (path: string) => readFileSync(new URL(path, import.meta.url), 'utf8');
const FIRST_SCRIPT =
  'performance.mark("ostrel:first-script");window.__ostrelFirstScript=performance.timeOrigin+performance.now();';

/** Inline scripts: a <script> element without a src attribute. */
const inlineScripts = (html: string) =>
  [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)].filter(([, attrs]) => !/\bsrc=/.test(attrs!)).map((m) => m[2]);

describe('page template', () => {
  const html = read('../index.html');
  it('carries exactly one inline script, the boot-time mark, in <head>', () => {
    expect(inlineScripts(html)).toEqual([FIRST_SCRIPT]);
    expect(html.indexOf(FIRST_SCRIPT)).toBeLessThan(html.indexOf('</head>'));
  });
  it('has no inline event handlers', () => {
    expect(html).not.toMatch(/\son[a-z]+=/i);
  });
});

describe('offline page', () => {
  const html = read('../public/offline.html');
  it('is self-contained: no inline script, no bundles, styles under the host nonce', () => {
    expect(inlineScripts(html)).toEqual([]);
    expect(html).not.toMatch(/\son[a-z]+=/i);
    expect(html).not.toContain('/assets/');
    expect(html).toContain('<style nonce="__OSTREL_NONCE__">');
    expect(html).toContain('<script src="/offline.js"></script>');
  });
  it.each(['<title>Ostrel offline</title>', 'OFFLINE', 'Связь прервана', 'Повторить',
    'Ostrel не может загрузить страницу без сети. Черновики сообщений останутся на устройстве.'])('shows %s', (text) => {
    expect(html).toContain(text);
  });
});

describe('manifest', () => {
  it('describes the installed application', () => {
    expect(JSON.parse(read('../public/manifest.webmanifest'))).toEqual({
      name: 'Ostrel',
      short_name: 'Ostrel',
      description: 'Communities and conversations on your route.',
      start_url: '/app/',
      display: 'standalone',
      background_color: '#0b111d',
      theme_color: '#0b111d',
      icons: [{ src: '/brand-mark.svg', sizes: 'any', type: 'image/svg+xml' }],
    });
  });
});

/** Runs the cache worker script against fake caches and network. */
function loadWorker(cacheNames: string[] = []) {
  const stores = new Map<string, Map<string, Response>>(cacheNames.map((name) => [name, new Map()]));
  const open = async (name: string) => {
    if (!stores.has(name)) stores.set(name, new Map());
    const store = stores.get(name)!;
    const key = (request: Request | string) => (typeof request === 'string' ? new URL(request, ORIGIN).href : request.url);
    return {
      addAll: async (urls: string[]) => urls.forEach((u) => store.set(key(u), new Response(`cached ${u}`))),
      match: async (request: Request | string) => store.get(key(request))?.clone(),
      put: async (request: Request, response: Response) => void store.set(key(request), response),
      keys: async () => [...store.keys()],
    };
  };
  const listeners: Record<string, (event: unknown) => void> = {};
  const network = vi.fn(async (request: Request) => new Response(`network ${new URL(request.url).pathname}`));
  const self = {
    location: new URL(ORIGIN),
    addEventListener: (type: string, listener: (event: unknown) => void) => (listeners[type] = listener),
    skipWaiting: vi.fn(async () => {}),
    clients: { claim: vi.fn(async () => {}) },
  };
  const caches = {
    open,
    keys: async () => [...stores.keys()],
    delete: async (name: string) => stores.delete(name),
  };
  runInNewContext(read('../public/sw.js'), { self, caches, fetch: (r: Request) => network(r), URL, Promise, console });

  async function lifecycle(type: 'install' | 'activate') {
    let done: Promise<unknown> = Promise.resolve();
    listeners[type]!({ waitUntil: (p: Promise<unknown>) => (done = p) });
    await done;
  }
  async function request(path: string, init: { method?: string; mode?: string; origin?: string } = {}) {
    let answer: Promise<Response> | undefined;
    const req = new Request(new URL(path, init.origin ?? ORIGIN), { method: init.method ?? 'GET' });
    Object.defineProperty(req, 'mode', { value: init.mode ?? 'cors' });
    listeners.fetch!({ request: req, respondWith: (r: Promise<Response>) => (answer = r) });
    return answer ? (await answer).text() : undefined;
  }
  return { stores, network, self, lifecycle, request };
}
const ORIGIN = 'https://ostrel.test';

describe('cache worker', () => {
  it('precaches the offline page on install and activates at once', async () => {
    const worker = loadWorker();
    await worker.lifecycle('install');
    expect([...worker.stores.get('ostrel-static-v4')!.keys()].map((u) => new URL(u).pathname).sort()).toEqual(
      ['/brand-mark.svg', '/offline.html', '/offline.js'],
    );
    expect(worker.self.skipWaiting).toHaveBeenCalled();
  });

  it('drops older caches of the interface only, then takes control', async () => {
    const worker = loadWorker(['ostrel-static-v3', 'ostrel-static-v4', 'other-app']);
    await worker.lifecycle('activate');
    expect([...worker.stores.keys()].sort()).toEqual(['ostrel-static-v4', 'other-app']);
    expect(worker.self.clients.claim).toHaveBeenCalled();
  });

  it('answers a failed navigation with the offline page', async () => {
    const worker = loadWorker();
    await worker.lifecycle('install');
    await expect(worker.request('/app/', { mode: 'navigate' })).resolves.toBe('network /app/');
    worker.network.mockRejectedValueOnce(new TypeError('offline'));
    await expect(worker.request('/app/', { mode: 'navigate' })).resolves.toBe('cached /offline.html');
  });

  it('serves bundles from the cache once fetched, and never caches other requests', async () => {
    const worker = loadWorker();
    await expect(worker.request('/assets/index-abc.js')).resolves.toBe('network /assets/index-abc.js');
    await expect(worker.request('/assets/index-abc.js')).resolves.toBe('network /assets/index-abc.js');
    expect(worker.network).toHaveBeenCalledTimes(1);

    for (const [path, init] of [
      ['/login/index.txt', {}],
      ['/manifest.webmanifest', {}],
      ['/assets/index-abc.js', { method: 'POST' }],
      ['/assets/x.js', { origin: 'http://localhost:4000' }],
    ] as const) {
      await expect(worker.request(path, init)).resolves.toBeUndefined();
    }
    expect([...worker.stores.get('ostrel-static-v4')!.keys()]).toEqual([`${ORIGIN}/assets/index-abc.js`]);
  });

  it('does not cache a failed answer', async () => {
    const worker = loadWorker();
    worker.network.mockResolvedValueOnce(new Response('gone', { status: 404 }));
    await worker.request('/assets/missing.js');
    expect(worker.stores.get('ostrel-static-v4')?.size ?? 0).toBe(0);
  });
});
