import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { act, render, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError, getAccessToken, refreshAccessToken, setAccessToken } from '../api';
import { offlineUser, queueMessage, readDraft, readUnsent, saveDraft, setOfflineUser } from '../offline/store';
import { AuthProvider, useAuth } from './AuthProvider';
import { ALICE, installFakeService, type FakeAnswer, type FakeService } from './testing/fakeService';

// The gateway code is fetched only when a sign-out needs it; a stand-in shows whether it was closed.
const gateway = vi.hoisted(() => ({ closeGateway: vi.fn() }));
vi.mock('../gateway', () => gateway);

const wrapper = ({ children }: { children: ReactNode }) => <AuthProvider>{children}</AuthProvider>;

let service: FakeService;

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
  setAccessToken(null);
});

afterEach(() => {
  vi.unstubAllGlobals();
  setAccessToken(null);
});

async function signedOutSession() {
  service = installFakeService({ 'POST /auth/refresh': { status: 401, body: { message: 'No session' } } });
  const hook = renderHook(() => useAuth(), { wrapper });
  await waitFor(() => expect(hook.result.current.loading).toBe(false));
  return hook;
}

describe('start-up restore', () => {
  it('with a valid refresh cookie: one renewal, one /me, then signed in', async () => {
    service = installFakeService({
      'POST /auth/refresh': { status: 200, body: { accessToken: 'fresh' } },
      'GET /me': { status: 200, body: ALICE },
    });
    const { result } = renderHook(() => useAuth(), { wrapper });
    expect(result.current).toMatchObject({ loading: true, user: null });
    await waitFor(() => expect(result.current.loading).toBe(false));
    expect(result.current.user).toMatchObject({ id: ALICE.id, handle: 'alice' });
    expect(service.calls('POST /auth/refresh')).toHaveLength(1);
    expect(service.calls('GET /me')).toHaveLength(1);
    expect(service.calls('GET /me')[0]!.headers.get('authorization')).toBe('Bearer fresh');
  });

  it('restores once under StrictMode', async () => {
    service = installFakeService({
      'POST /auth/refresh': { status: 200, body: { accessToken: 'fresh' } },
      'GET /me': { status: 200, body: ALICE },
    });
    const { StrictMode } = await import('react');
    const { result } = renderHook(() => useAuth(), {
      wrapper: ({ children }) => (
        <StrictMode>
          <AuthProvider>{children}</AuthProvider>
        </StrictMode>
      ),
    });
    await waitFor(() => expect(result.current.user).not.toBeNull());
    expect(service.calls('POST /auth/refresh')).toHaveLength(1);
    expect(service.calls('GET /me')).toHaveLength(1);
  });

  it.each([
    ['no cookie', { status: 401, body: { message: 'No session' } }],
    ['service unreachable', 'network-error' as const],
  ])('with %s: signed out, no /me', async (_name, refreshAnswer) => {
    service = installFakeService({ 'POST /auth/refresh': refreshAnswer, 'GET /me': { status: 200, body: ALICE } });
    const { result } = renderHook(() => useAuth(), { wrapper });
    await waitFor(() => expect(result.current.loading).toBe(false));
    expect(result.current.user).toBeNull();
    expect(service.calls('GET /me')).toHaveLength(0);
  });

  it.each([
    ['fails', { status: 500, body: { message: 'boom' } }],
    ['answers a record that is not a user', { status: 200, body: { id: 'nope' } }],
  ])('when /me %s: signed out, the fresh token stays', async (_name, meAnswer) => {
    service = installFakeService({
      'POST /auth/refresh': { status: 200, body: { accessToken: 'fresh' } },
      'GET /me': meAnswer,
    });
    const { result } = renderHook(() => useAuth(), { wrapper });
    await waitFor(() => expect(result.current.loading).toBe(false));
    expect(result.current.user).toBeNull();
    expect(getAccessToken()).toBe('fresh');
  });
});

describe('a slow renewal of an ended session', () => {
  const BOB = { ...ALICE, id: '7c2e1d0f-3a4b-4c5d-9e6f-0a1b2c3d4e5f', handle: 'bob', displayName: 'Боб' };

  /** The service with a start-up renewal held back until the test answers it. */
  function slowRestore() {
    let answer!: (reply: FakeAnswer) => void;
    const held = new Promise<FakeAnswer>((resolve) => (answer = resolve));
    service = installFakeService({
      'POST /auth/refresh': () => held,
      // The old cookie's session belongs to Bob.
      'GET /me': { status: 200, body: BOB },
      'POST /auth/login': { status: 200, body: { accessToken: 'alice-token', user: ALICE } },
    });
    return { answer };
  }

  it.each([
    ['a new token', { status: 200, body: { accessToken: 'bob-token' } }],
    ['a refusal', { status: 401, body: { message: 'No session' } }],
  ] as [string, FakeAnswer][])('answered with %s after a sign-in keeps the new user and token', async (_name, reply) => {
    const restore = slowRestore();
    const { result } = renderHook(() => useAuth(), { wrapper });
    await waitFor(() => expect(service.calls('POST /auth/refresh')).toHaveLength(1));
    await act(() => result.current.login('alice', 'password'));
    await act(async () => restore.answer(reply));
    await waitFor(() => expect(result.current.loading).toBe(false));
    expect(result.current.user?.id).toBe(ALICE.id);
    expect(getAccessToken()).toBe('alice-token');
    expect(service.calls('GET /me')).toHaveLength(0);
  });

  it('answered after a sign-out puts no token back', async () => {
    service = installFakeService({
      'POST /auth/refresh': { status: 200, body: { accessToken: 'fresh' } },
      'GET /me': { status: 200, body: ALICE },
      'POST /auth/logout': { status: 204 },
    });
    const { result } = renderHook(() => useAuth(), { wrapper });
    await waitFor(() => expect(result.current.user).not.toBeNull());
    let answer!: () => void;
    service.set('POST /auth/refresh', () => new Promise((resolve) => (answer = () => resolve({ status: 200, body: { accessToken: 'late' } }))));
    const renewal = refreshAccessToken();
    await waitFor(() => expect(answer).toBeTypeOf('function'));
    await act(() => result.current.logout());
    answer();
    await expect(renewal).resolves.toBe(false);
    expect(getAccessToken()).toBeNull();
    expect(result.current.user).toBeNull();
  });
});

describe('sign-in', () => {
  it.each([
    ['without a code', undefined, { login: ' Alice ', password: ' pw ' }],
    ['with an empty code', '', { login: ' Alice ', password: ' pw ' }],
    ['with a code', '123456', { login: ' Alice ', password: ' pw ', totpCode: '123456' }],
  ])('sends the typed values %s', async (_name, code, body) => {
    const { result } = await signedOutSession();
    service.set('POST /auth/login', { status: 200, body: { accessToken: 'a1', expiresIn: 900, user: ALICE } });
    await act(() => result.current.login(' Alice ', ' pw ', code));
    expect(service.calls('POST /auth/login')[0]!.body).toEqual(body);
    expect(result.current.user?.id).toBe(ALICE.id);
    expect(getAccessToken()).toBe('a1');
  });

  it('a challenge answer stores nothing, even when it also carries tokens', async () => {
    const { result } = await signedOutSession();
    const challengeId = '9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a';
    service.set('POST /auth/login', { status: 200, body: { challengeId, accessToken: 'sneaky', user: ALICE } });
    let answer: unknown;
    await act(async () => {
      answer = await result.current.login('alice', 'password');
    });
    expect(answer).toEqual({ challengeId });
    expect(result.current.user).toBeNull();
    expect(getAccessToken()).toBeNull();

    service.set('POST /auth/login/device', { status: 200, body: { accessToken: 'd1', expiresIn: 900, user: ALICE } });
    await act(() => result.current.confirmDevice(challengeId, '654321'));
    expect(service.calls('POST /auth/login/device')[0]!.body).toEqual({ challengeId, code: '654321' });
    expect(result.current.user?.id).toBe(ALICE.id);
    expect(getAccessToken()).toBe('d1');
  });

  it.each([
    ['neither challenge nor token', {}],
    ['a token without user', { accessToken: 'x' }],
    ['a user that is not valid', { accessToken: 'x', user: { id: 1 } }],
    ['not an object', 'hello'],
  ])('fails with the fixed text on an answer with %s', async (_name, body) => {
    const { result } = await signedOutSession();
    service.set('POST /auth/login', { status: 200, body });
    await expect(result.current.login('alice', 'password')).rejects.toThrow('Некорректный ответ сервера');
    expect(result.current.user).toBeNull();
    expect(getAccessToken()).toBeNull();
  });

  it('passes a refusal to the caller without a renewal', async () => {
    const { result } = await signedOutSession();
    service.set('POST /auth/login', {
      status: 401,
      body: { message: 'Enter your authenticator code', code: 'TWO_FACTOR_REQUIRED' },
    });
    const failure = await result.current.login('alice', 'password').catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(ApiError);
    expect(failure).toMatchObject({ status: 401, code: 'TWO_FACTOR_REQUIRED' });
    expect(service.calls('POST /auth/refresh')).toHaveLength(1); // only the start-up one
  });
});

describe('sign-out and reload', () => {
  async function signedIn() {
    service = installFakeService({
      'POST /auth/refresh': { status: 200, body: { accessToken: 'fresh' } },
      'GET /me': { status: 200, body: ALICE },
    });
    const hook = renderHook(() => useAuth(), { wrapper });
    await waitFor(() => expect(hook.result.current.user).not.toBeNull());
    return hook;
  }

  it('with the service unreachable still signs out locally, deletes the offline database, and reports the failure', async () => {
    const { result } = await signedIn();
    await saveDraft('c1', 'unsent words');
    service.set('POST /auth/logout', 'network-error');
    let failure: unknown;
    await act(async () => {
      failure = await result.current.logout().catch((error: unknown) => error);
    });
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe('Не удалось подключиться к серверу.');
    expect(result.current.user).toBeNull();
    expect(getAccessToken()).toBeNull();
    expect(offlineUser()).toBeNull();
    setOfflineUser(ALICE.id);
    expect(await readDraft('c1')).toBe('');
  });

  const unsentEntry = {
    channelId: 'c1',
    clientId: '00000000-0000-4000-8000-000000000001',
    content: 'не ушло',
    createdAt: '2026-12-15T10:00:00.000Z',
  };

  it.each([
    ['agrees: the unsent messages go with the rest', true, 0],
    ['declines: they stay for the next sign-in of this account', false, 1],
  ])('asks before deleting unsent messages at sign-out; the user %s', async (_case, agree, left) => {
    const { result } = await signedIn();
    expect(offlineUser()).toBe(ALICE.id);
    await queueMessage(unsentEntry);
    await saveDraft('c1', 'черновик');
    service.set('POST /auth/logout', { status: 204 });
    const confirm = vi.fn((_question: string) => agree);
    vi.stubGlobal('confirm', confirm);
    await act(() => result.current.logout());
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(confirm.mock.calls[0]![0]).toContain('Неотправленных сообщений: 1.');
    expect(result.current.user).toBeNull();
    expect(await readUnsent(ALICE.id)).toHaveLength(left);
    setOfflineUser(ALICE.id);
    expect(await readDraft('c1')).toBe('');
  });

  it('signs out without a question when nothing is unsent', async () => {
    const { result } = await signedIn();
    service.set('POST /auth/logout', { status: 204 });
    const confirm = vi.fn((_question: string) => true);
    vi.stubGlobal('confirm', confirm);
    await act(() => result.current.logout());
    expect(confirm).not.toHaveBeenCalled();
  });

  it('sends the token and an empty JSON body with the sign-out request and closes the gateway', async () => {
    const { result } = await signedIn();
    service.set('POST /auth/logout', { status: 204 });
    gateway.closeGateway.mockClear();
    await act(() => result.current.logout());
    const signOut = service.calls('POST /auth/logout')[0]!;
    expect(signOut.headers.get('authorization')).toBe('Bearer fresh');
    // the service takes cookie requests only as JSON
    expect(signOut.headers.get('content-type')).toBe('application/json');
    expect(signOut.body).toEqual({});
    expect(result.current.user).toBeNull();
    expect(gateway.closeGateway).toHaveBeenCalledTimes(1);
  });

  it('a reload gives a new record, and one answered by a network error signs out without a logout request', async () => {
    const { result } = await signedIn();
    const before = result.current.user;
    await act(() => result.current.reload());
    expect(result.current.user).toEqual(before);
    expect(result.current.user).not.toBe(before);

    service.set('GET /me', 'network-error');
    await act(() => result.current.reload());
    expect(result.current.user).toBeNull();
    expect(service.calls('POST /auth/logout')).toHaveLength(0);
    // The session ended without a sign-out: the account's data stays its own, out of reach until it signs in again.
    expect(offlineUser()).toBeNull();
  });

  it('a slow reload does not undo a sign-out that happened meanwhile', async () => {
    const { result } = await signedIn();
    let answerMe!: () => void;
    service.set('GET /me', () => new Promise((resolve) => (answerMe = () => resolve({ status: 200, body: ALICE }))));
    service.set('POST /auth/logout', { status: 204 });
    let reloading!: Promise<void>;
    act(() => {
      reloading = result.current.reload();
    });
    await waitFor(() => expect(answerMe).toBeTypeOf('function'));
    await act(() => result.current.logout());
    answerMe();
    await act(() => reloading);
    expect(result.current.user).toBeNull();
  });
});

it('outside AuthProvider fails with a clear message', () => {
  const error = vi.spyOn(console, 'error').mockImplementation(() => {});
  function Orphan() {
    useAuth();
    return null;
  }
  expect(() => render(<Orphan />)).toThrow('useAuth must be used inside AuthProvider');
  error.mockRestore();
});
