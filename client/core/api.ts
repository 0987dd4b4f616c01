import { API_ORIGIN } from './config';

/** A non-2xx answer of the service. */
export class ApiError extends Error {
  override name = 'ApiError';
  readonly status: number;
  readonly code: string | undefined;

  constructor(message: string, status: number, code?: string) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

export type ApiOptions = Omit<RequestInit, 'credentials'>;

export const REQUEST_TIMEOUT_MS = 15000;
export const TIMEOUT_MESSAGE = 'Сервер не отвечает. Попробуйте позже.';
export const NETWORK_MESSAGE = 'Не удалось подключиться к серверу.';
const FALLBACK_ERROR_MESSAGE = 'Request failed';

/**
 * How a renewal ended: a new token is held; the service refused it (the token is
 * cleared: the session is over); no verdict (no answer, or one that could not be
 * read: the token is kept); or the session changed while it ran, so its answer was dropped.
 */
export type RenewalOutcome = 'renewed' | 'refused' | 'unavailable' | 'stale';

interface Renewal {
  outcome: Promise<RenewalOutcome>;
  cancel: AbortController;
}

// The access token lives only here, in memory; it is never written to storage.
// Only this module changes it: the session through `setAccessToken` (sign-in,
// sign-out), and the renewal. Each `setAccessToken` starts a new session
// generation; a renewal or a 401 of an older generation must not touch the token
// of the new one (bring a signed-out token back, or replace a new sign-in's).
let accessToken: string | null = null;
let generation = 0;
let pendingRenewal: Renewal | null = null;

export function getAccessToken(): string | null {
  return accessToken;
}

/** Stores the token of a new session (or none, at sign-out); renewals of the old one are dropped. */
export function setAccessToken(token: string | null | undefined): void {
  accessToken = token ?? null;
  generation += 1;
  // Cut the old session's renewal off, so its answer cannot replace the new session's cookie either.
  pendingRenewal?.cancel.abort();
  pendingRenewal = null;
}

function apiUrl(path: string): string {
  return `${API_ORIGIN}/v1${path}`;
}

/** A cancellation that fires by itself after 15 s; `release` stops the timer. */
function timedCancel() {
  const controller = new AbortController();
  const timer = setTimeout(
    () => controller.abort(new DOMException('The request timed out.', 'TimeoutError')),
    REQUEST_TIMEOUT_MS,
  );
  return { controller, release: () => clearTimeout(timer) };
}

/**
 * The signal that bounds one exchange: the caller's own, or one that fires after
 * 15 s. `release` stops the timer once the answer has been read.
 */
function exchangeSignal(callerSignal: AbortSignal | null | undefined) {
  if (callerSignal) return { signal: callerSignal, release: () => {} };
  const { controller, release } = timedCancel();
  return { signal: controller.signal, release };
}

/** Maps a failure of sending (or of reading the answer) to the two fixed transport texts. */
function transportError(error: unknown, signal: AbortSignal): unknown {
  if (signal.aborted || isAbortError(error)) return new Error(TIMEOUT_MESSAGE, { cause: error });
  // fetch reports every network-level failure (refused, unresolved, blocked) as a TypeError.
  if (error instanceof TypeError) return new Error(NETWORK_MESSAGE, { cause: error });
  return error;
}

/**
 * Runs one exchange with the service: sends the request, then hands the answer to
 * `read` while the time-out still applies. Any HTTP status counts as an answer.
 */
async function exchange<T>(
  url: string,
  init: RequestInit,
  read: (response: Response, signal: AbortSignal) => Promise<T>,
): Promise<T> {
  const { signal, release } = exchangeSignal(init.signal);
  try {
    let response: Response;
    try {
      response = await fetch(url, { ...init, signal, credentials: 'include' });
    } catch (error) {
      throw transportError(error, signal);
    }
    try {
      return await read(response, signal);
    } catch (error) {
      if (error instanceof ApiError) throw error;
      if (signal.aborted || isAbortError(error)) throw transportError(error, signal);
      // A body that breaks off, or one that is not the service's JSON (a proxy's or
      // portal's HTML page), means the service was not really reached.
      throw new Error(NETWORK_MESSAGE, { cause: error });
    }
  } finally {
    release();
  }
}

function isAbortError(error: unknown): boolean {
  return error instanceof Error && (error.name === 'AbortError' || error.name === 'TimeoutError');
}

/** The `ApiError` of a failed answer; a body that is not JSON, or breaks off, counts as none. */
async function errorOf(response: Response, signal: AbortSignal): Promise<ApiError> {
  let body: { message?: unknown; code?: unknown } = {};
  try {
    const parsed: unknown = JSON.parse(await response.text());
    if (parsed !== null && typeof parsed === 'object') body = parsed;
  } catch (error) {
    // The time-out still counts as one; anything else leaves no message and no code.
    if (signal.aborted) throw transportError(error, signal);
  }
  const message = typeof body.message === 'string' && body.message ? body.message : FALLBACK_ERROR_MESSAGE;
  const code = typeof body.code === 'string' ? body.code : undefined;
  return new ApiError(message, response.status, code);
}

/**
 * The one request function: origin + "/v1" + path, with the access token, cookies
 * and a 15 s time-out unless the caller passes a signal. A 401 renews the token
 * once and repeats the request. Resolves to the parsed JSON answer (nothing for 204).
 */
export async function api<T = unknown>(
  path: string,
  options: ApiOptions = {},
  retryOnUnauthorized = true,
): Promise<T> {
  const headers = new Headers(options.headers);
  if (!headers.has('content-type') && options.body != null) {
    headers.set('content-type', 'application/json');
  }
  if (accessToken) headers.set('authorization', `Bearer ${accessToken}`);
  const sentIn = generation;

  type Outcome = { value: T } | { unauthorized: ApiError };
  const outcome = await exchange(apiUrl(path), { ...options, headers }, async (response, signal): Promise<Outcome> => {
    if (!response.ok) {
      const error = await errorOf(response, signal);
      if (response.status === 401 && retryOnUnauthorized) return { unauthorized: error };
      throw error;
    }
    if (response.status === 204) return { value: undefined as T };
    return { value: (await response.json()) as T };
  });

  if ('value' in outcome) return outcome.value;
  // A request of an ended session is never repeated under the next one.
  if (sentIn === generation && (await refreshAccessToken())) return api<T>(path, options, false);
  throw outcome.unauthorized;
}

/** One renewal exchange; its answer counts only while its session generation is current. */
async function renew(own: number, cancel: AbortSignal): Promise<RenewalOutcome> {
  const current = () => own === generation;
  try {
    return await exchange(
      apiUrl('/auth/refresh'),
      { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}', signal: cancel },
      async (response): Promise<RenewalOutcome> => {
        if (!current()) return 'stale';
        if (!response.ok) {
          accessToken = null;
          return 'refused';
        }
        const body: unknown = await response.json();
        if (!current()) return 'stale';
        const token = body !== null && typeof body === 'object' ? (body as { accessToken?: unknown }).accessToken : undefined;
        if (typeof token !== 'string' || token === '') return 'unavailable';
        accessToken = token;
        return 'renewed';
      },
    );
  } catch {
    return current() ? 'unavailable' : 'stale';
  }
}

/**
 * Renews the access token with the refresh cookie, telling how it went. One
 * renewal at a time for the session: callers that ask while one runs share it.
 * Never fails.
 */
export function renewAccessToken(): Promise<RenewalOutcome> {
  if (!pendingRenewal) {
    // Its own cancellation (with the usual time-out), so a change of session can cut it off.
    const { controller, release } = timedCancel();
    const outcome = renew(generation, controller.signal).finally(() => {
      release();
      if (pendingRenewal?.outcome === outcome) pendingRenewal = null;
    });
    pendingRenewal = { outcome, cancel: controller };
  }
  return pendingRenewal.outcome;
}

/** Renews the access token; true when a new one is held. Never fails. */
export async function refreshAccessToken(): Promise<boolean> {
  return (await renewAccessToken()) === 'renewed';
}
