import { vi } from 'vitest';

// A stand-in for the service at the fetch level, for unit tests of screens
// and the session: routes are "METHOD /path" (path after /v1, query included).

export interface FakeRequest {
  method: string;
  path: string;
  body: unknown;
  headers: Headers;
}

export type FakeAnswer = { status: number; body?: unknown } | 'network-error' | 'hang';
export type FakeRoute = FakeAnswer | ((request: FakeRequest) => FakeAnswer | Promise<FakeAnswer>);

export interface FakeService {
  requests: FakeRequest[];
  routes: Map<string, FakeRoute>;
  /** Requests to one route. */
  calls(route: string): FakeRequest[];
  set(route: string, answer: FakeRoute): void;
}

export function installFakeService(routes: Record<string, FakeRoute> = {}): FakeService {
  const service: FakeService = {
    requests: [],
    routes: new Map(Object.entries(routes)),
    calls(route) {
      const [method, path] = route.split(' ');
      return service.requests.filter((request) => request.method === method && request.path === path);
    },
    set(route, answer) {
      service.routes.set(route, answer);
    },
  };
  vi.stubGlobal('fetch', async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = new URL(String(input));
    const path = url.pathname.replace(/^\/v1/, '') + url.search;
    const method = (init.method ?? 'GET').toUpperCase();
    const text = typeof init.body === 'string' ? init.body : undefined;
    const request: FakeRequest = {
      method,
      path,
      body: text === undefined ? undefined : JSON.parse(text),
      headers: new Headers(init.headers),
    };
    service.requests.push(request);
    const route = service.routes.get(`${method} ${path}`);
    const answer: FakeAnswer =
      route === undefined ? { status: 404, body: { message: 'Not found' } } : typeof route === 'function' ? await route(request) : route;
    if (answer === 'network-error') throw new TypeError('Failed to fetch');
    if (answer === 'hang') {
      return new Promise<Response>((_resolve, reject) => {
        init.signal?.addEventListener('abort', () => reject(init.signal?.reason));
      });
    }
    if (answer.status === 204) return new Response(null, { status: 204 });
    return new Response(answer.body === undefined ? '' : JSON.stringify(answer.body), {
      status: answer.status,
      headers: { 'content-type': 'application/json' },
    });
  });
  return service;
}

export const ALICE = {
  id: '5b1f0c9e-2d7a-4e3b-8c6d-1a2b3c4d5e6f',
  handle: 'alice',
  displayName: 'Алиса',
  bio: null,
  avatarAssetId: null,
  avatarUrl: null,
  statusText: null,
  presence: 'ONLINE',
} as const;
