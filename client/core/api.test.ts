import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api, ApiError, getAccessToken, refreshAccessToken, renewAccessToken, setAccessToken } from './api';
import { API_ORIGIN } from './config';

type Call = { url: string; init: RequestInit; headers: Headers };
type Reply = Response | ((call: Call) => Response | Promise<Response>);

/** A fake fetch that records every call and answers from a per-path queue. */
function fakeService(routes: Record<string, Reply[]>) {
  const calls: Call[] = [];
  const fetch = vi.fn(async (url: string, init: RequestInit = {}) => {
    const call = { url, init, headers: new Headers(init.headers) };
    calls.push(call);
    const path = url.slice(`${API_ORIGIN}/v1`.length).split('?')[0]!;
    const reply = routes[path]?.shift();
    if (!reply) throw new Error(`unexpected request ${init.method ?? 'GET'} ${path}`);
    return typeof reply === 'function' ? reply(call) : reply;
  });
  vi.stubGlobal('fetch', fetch);
  return { calls, fetch, to: (path: string) => calls.filter((c) => c.url === `${API_ORIGIN}/v1${path}`) };
}

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });
const text = (status: number, body: string) => new Response(body, { status });

/** An answer whose body stops with a transport failure after its first bytes. */
function breaking(status: number, start: string): Response {
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      controller.enqueue(new TextEncoder().encode(start));
    },
    pull(controller) {
      controller.error(new TypeError('terminated'));
    },
  });
  return new Response(body, { status, headers: { 'content-type': 'application/json' } });
}

/** An answer that never comes: fails only when the request's signal fires. */
const never = (call: Call) =>
  new Promise<Response>((_resolve, reject) => {
    const signal = call.init.signal!;
    signal.addEventListener('abort', () => reject(signal.reason ?? new DOMException('aborted', 'AbortError')));
  });

beforeEach(() => setAccessToken(null));
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('api requests', () => {
  it('joins origin, /v1 and path, sends cookies, and adds the token', async () => {
    const service = fakeService({ '/me': [json(200, { id: 'u1' })] });
    setAccessToken('tok');
    await expect(api('/me')).resolves.toEqual({ id: 'u1' });
    const [call] = service.calls;
    expect(call!.url).toBe(`${API_ORIGIN}/v1/me`);
    expect(call!.init.credentials).toBe('include');
    expect(call!.headers.get('authorization')).toBe('Bearer tok');
    expect(call!.init.signal).toBeInstanceOf(AbortSignal);
  });

  it('sends no authorization header without a token', async () => {
    const service = fakeService({ '/me': [json(200, {})] });
    await api('/me');
    expect(service.calls[0]!.headers.has('authorization')).toBe(false);
  });

  it.each([
    ['a body without content type gets JSON', { method: 'POST', body: '{}' }, 'application/json'],
    ['a caller content type is kept', { method: 'POST', body: 'hi', headers: { 'Content-Type': 'text/plain' } }, 'text/plain'],
    ['no body, no content type', { method: 'GET' }, null],
  ] as const)('%s', async (_name, options, expected) => {
    const service = fakeService({ '/x': [json(200, {})] });
    await api('/x', options as RequestInit);
    expect(service.calls[0]!.headers.get('content-type')).toBe(expected);
  });

  it('keeps the query of the path and the caller signal', async () => {
    const service = fakeService({ '/channels/c/messages': [json(200, [])] });
    const controller = new AbortController();
    await api('/channels/c/messages?limit=50', { signal: controller.signal });
    expect(service.calls[0]!.url).toBe(`${API_ORIGIN}/v1/channels/c/messages?limit=50`);
    expect(service.calls[0]!.init.signal).toBe(controller.signal);
  });

  it('answers 204 with nothing and reads no body', async () => {
    const noContent = new Response(null, { status: 204 });
    const read = vi.spyOn(noContent, 'json');
    const readText = vi.spyOn(noContent, 'text');
    fakeService({ '/friends/f1': [noContent] });
    await expect(api('/friends/f1', { method: 'DELETE' })).resolves.toBeUndefined();
    expect(read).not.toHaveBeenCalled();
    expect(readText).not.toHaveBeenCalled();
    expect(noContent.bodyUsed).toBe(false);
  });

  it.each([
    ['non-JSON 500', text(500, '<html>Internal error</html>'), 'Request failed', 500, undefined],
    ['JSON with message and code', json(403, { message: 'Нет доступа', code: 'FORBIDDEN' }), 'Нет доступа', 403, 'FORBIDDEN'],
    ['JSON without message', json(409, { code: 'CONFLICT' }), 'Request failed', 409, 'CONFLICT'],
    ['JSON that is not an object', json(400, 'oops'), 'Request failed', 400, undefined],
    ['empty body', text(502, ''), 'Request failed', 502, undefined],
    ['message and code of the wrong type', json(422, { message: 5, code: 7 }), 'Request failed', 422, undefined],
  ])('fails with ApiError for %s', async (_name, reply, message, status, code) => {
    fakeService({ '/x': [reply] });
    const error = await api('/x').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toBeInstanceOf(Error);
    expect(error).toMatchObject({ message, status, code });
  });

  // Whatever the engine says about a broken or foreign body, the screen gets one of the two fixed texts.
  it.each([
    ['a 200 carrying an HTML page', () => text(200, '<!doctype html><title>Portal</title>')],
    ['a 200 whose body is not JSON', () => text(200, 'not json')],
    ['a 200 whose body breaks mid-way', () => breaking(200, '{"id":"u1","na')],
  ])('fails %s with the connection text', async (_name, reply) => {
    fakeService({ '/x': [reply] });
    const error = await api('/x').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    expect(error).not.toBeInstanceOf(ApiError);
    expect((error as Error).message).toBe('Не удалось подключиться к серверу.');
  });

  it('fails a refusal whose body breaks mid-way with ApiError and no message of the engine', async () => {
    fakeService({ '/x': [() => breaking(503, '{"message":"Перег')] });
    await expect(api('/x')).rejects.toMatchObject({ name: 'ApiError', status: 503, message: 'Request failed' });
  });

  it('turns a network failure into the fixed connection text', async () => {
    fakeService({ '/x': [() => Promise.reject(new TypeError('Failed to fetch'))] });
    await expect(api('/x')).rejects.toThrow('Не удалось подключиться к серверу.');
  });

  it('passes other failures through unchanged', async () => {
    const odd = new RangeError('odd');
    fakeService({ '/x': [() => Promise.reject(odd)] });
    await expect(api('/x')).rejects.toBe(odd);
  });

  it('gives up after 15 s without an answer', async () => {
    vi.useFakeTimers();
    fakeService({ '/x': [never] });
    const outcome = api('/x').catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(14999);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toMatchObject({ message: 'Сервер не отвечает. Попробуйте позже.' });
  });

  it('reports an aborted caller signal with the time-out text', async () => {
    fakeService({ '/x': [never] });
    const controller = new AbortController();
    const outcome = api('/x', { signal: controller.signal });
    controller.abort();
    await expect(outcome).rejects.toThrow('Сервер не отвечает. Попробуйте позже.');
  });
});

describe('renewal after 401', () => {
  it('renews once for three concurrent 401s, repeats each once, and renews again later', async () => {
    let releaseRefresh!: () => void;
    const refreshGate = new Promise<void>((resolve) => (releaseRefresh = resolve));
    const unauthorized = () => json(401, { message: 'expired' });
    const service = fakeService({
      '/a': [unauthorized(), json(200, 'a')],
      '/b': [unauthorized(), json(200, 'b')],
      '/c': [unauthorized(), json(200, 'c')],
      '/d': [unauthorized(), unauthorized()],
      '/auth/refresh': [
        async () => {
          await refreshGate;
          return json(200, { accessToken: 'new' });
        },
        json(401, { message: 'no session' }),
      ],
    });
    setAccessToken('old');
    const results = Promise.all([api('/a'), api('/b'), api('/c')]);
    await vi.waitFor(() => expect(service.to('/auth/refresh')).toHaveLength(1));
    releaseRefresh();
    await expect(results).resolves.toEqual(['a', 'b', 'c']);
    expect(service.to('/auth/refresh')).toHaveLength(1);
    for (const path of ['/a', '/b', '/c']) {
      const sent = service.to(path);
      expect(sent.map((c) => c.headers.get('authorization'))).toEqual(['Bearer old', 'Bearer new']);
    }

    const refresh = service.to('/auth/refresh')[0]!;
    expect(refresh.init.method).toBe('POST');
    expect(refresh.init.body).toBe('{}');
    expect(refresh.init.credentials).toBe('include');
    expect(refresh.headers.get('content-type')).toBe('application/json');
    expect(refresh.headers.has('authorization')).toBe(false);

    // A later 401 starts a new renewal; this one is refused, so the token is cleared.
    await expect(api('/d')).rejects.toMatchObject({ status: 401, message: 'expired' });
    expect(service.to('/auth/refresh')).toHaveLength(2);
    expect(service.to('/d')).toHaveLength(1);
    expect(getAccessToken()).toBeNull();
  });

  it('fails a repeated request that meets 401 again without another renewal', async () => {
    const service = fakeService({
      '/x': [json(401, { message: 'first' }), json(401, { message: 'again', code: 'UNAUTHORIZED' })],
      '/auth/refresh': [json(200, { accessToken: 'new' })],
    });
    await expect(api('/x')).rejects.toMatchObject({ status: 401, message: 'again', code: 'UNAUTHORIZED' });
    expect(service.to('/auth/refresh')).toHaveLength(1);
  });

  it('does not renew when the caller turned renewal off', async () => {
    const service = fakeService({ '/auth/login': [json(401, { message: 'Неверный логин' })] });
    await expect(api('/auth/login', { method: 'POST', body: '{}' }, false)).rejects.toMatchObject({
      status: 401,
      message: 'Неверный логин',
    });
    expect(service.to('/auth/refresh')).toHaveLength(0);
  });
});

describe('refreshAccessToken', () => {
  it.each([
    ['a 2xx answer stores the new token', json(200, { accessToken: 'fresh' }), true, 'fresh'],
    ['a refused renewal clears the token', json(401, { message: 'no' }), false, null],
    ['a 500 clears the token', text(500, 'down'), false, null],
    ['an unreadable body keeps the token', text(200, 'garbage'), false, 'old'],
    ['a body without a token keeps the token', json(200, { user: {} }), false, 'old'],
    ['a network failure keeps the token', () => Promise.reject(new TypeError('Failed to fetch')), false, 'old'],
  ] as [string, Reply, boolean, string | null][])('%s', async (_name, reply, result, token) => {
    fakeService({ '/auth/refresh': [reply] });
    setAccessToken('old');
    await expect(refreshAccessToken()).resolves.toBe(result);
    expect(getAccessToken()).toBe(token);
  });

  it('a renewal that times out keeps the token and yields false', async () => {
    vi.useFakeTimers();
    fakeService({ '/auth/refresh': [never] });
    setAccessToken('old');
    const result = refreshAccessToken();
    await vi.advanceTimersByTimeAsync(15000);
    await expect(result).resolves.toBe(false);
    expect(getAccessToken()).toBe('old');
  });

  it('shares one renewal between concurrent callers and starts a new one after it settles', async () => {
    const service = fakeService({
      '/auth/refresh': [json(200, { accessToken: 'one' }), json(200, { accessToken: 'two' })],
    });
    const [first, second] = await Promise.all([refreshAccessToken(), refreshAccessToken()]);
    expect([first, second]).toEqual([true, true]);
    expect(service.to('/auth/refresh')).toHaveLength(1);
    await refreshAccessToken();
    expect(service.to('/auth/refresh')).toHaveLength(2);
    expect(getAccessToken()).toBe('two');
  });
});

describe('renewals belong to the session they started in', () => {
  /** A renewal answer held back until the test releases it; records whether its request was aborted. */
  function heldRenewal(answer: () => Response) {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const state = { aborted: false };
    const reply = async (call: Call) => {
      call.init.signal?.addEventListener('abort', () => (state.aborted = true));
      await gate;
      return answer();
    };
    return { reply, release, state };
  }

  it.each([
    ['a sign-out', null, () => json(200, { accessToken: 'from-old-session' })],
    ['a sign-in, answered with a new token', 'signed-in', () => json(200, { accessToken: 'from-old-session' })],
    ['a sign-in, answered with a refusal', 'signed-in', () => json(401, { message: 'no session' })],
  ] as const)('drops a renewal answered after %s', async (_name, newToken, answer) => {
    const held = heldRenewal(answer);
    const service = fakeService({ '/auth/refresh': [held.reply, json(200, { accessToken: 'fresh' })] });
    setAccessToken('old');
    const stale = renewAccessToken();
    await vi.waitFor(() => expect(service.to('/auth/refresh')).toHaveLength(1));
    setAccessToken(newToken);
    held.release();
    await expect(stale).resolves.toBe('stale');
    expect(getAccessToken()).toBe(newToken);
    // The old session's exchange is cut off, so its answer cannot touch the new session either.
    expect(held.state.aborted).toBe(true);
    // A renewal asked for by the new session starts its own exchange.
    await expect(refreshAccessToken()).resolves.toBe(true);
    expect(service.to('/auth/refresh')).toHaveLength(2);
    expect(getAccessToken()).toBe('fresh');
  });

  it('does not repeat a request of an ended session under the next one', async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const service = fakeService({
      '/x': [
        async () => {
          await gate;
          return json(401, { message: 'expired' });
        },
      ],
      '/auth/refresh': [json(200, { accessToken: 'next-user' })],
    });
    setAccessToken('first-user');
    const outcome = api('/x').catch((e: unknown) => e);
    await vi.waitFor(() => expect(service.to('/x')).toHaveLength(1));
    setAccessToken('second-user');
    release();
    expect(await outcome).toMatchObject({ status: 401, message: 'expired' });
    expect(service.to('/auth/refresh')).toHaveLength(0);
    expect(service.to('/x')).toHaveLength(1);
    expect(getAccessToken()).toBe('second-user');
  });

  it.each([
    ['renewed', json(200, { accessToken: 'fresh' })],
    ['refused', json(401, { message: 'no session' })],
    ['unavailable', (() => Promise.reject(new TypeError('Failed to fetch'))) as Reply],
    ['unavailable', text(200, '<html>portal</html>')],
  ] as [string, Reply][])('tells the gateway the renewal was %s', async (outcome, reply) => {
    fakeService({ '/auth/refresh': [reply] });
    setAccessToken('old');
    await expect(renewAccessToken()).resolves.toBe(outcome);
  });
});
