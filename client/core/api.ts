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

// The access token lives only here, in memory; it is never written to storage.
let accessToken: string | null = null;
let pendingRenewal: Promise<boolean> | null = null;

export function getAccessToken(): string | null {
  return accessToken;
}

export function setAccessToken(token: string | null | undefined): void {
  accessToken = token ?? null;
}

function apiUrl(path: string): string {
  return `${API_ORIGIN}/v1${path}`;
}

/**
 * The signal that bounds one exchange: the caller's own, or one that fires after
 * 15 s. `release` stops the timer once the answer has been read.
 */
function exchangeSignal(callerSignal: AbortSignal | null | undefined) {
  if (callerSignal) return { signal: callerSignal, release: () => {} };
  const controller = new AbortController();
  const timer = setTimeout(
    () => controller.abort(new DOMException('The request timed out.', 'TimeoutError')),
    REQUEST_TIMEOUT_MS,
  );
  return { signal: controller.signal, release: () => clearTimeout(timer) };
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
  if (await refreshAccessToken()) return api<T>(path, options, false);
  throw outcome.unauthorized;
}

/** The outcome of one renewal exchange; transport failures leave the token alone. */
async function renew(): Promise<boolean> {
  try {
    return await exchange(
      apiUrl('/auth/refresh'),
      { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' },
      async (response) => {
        if (!response.ok) {
          accessToken = null;
          return false;
        }
        const body: unknown = await response.json();
        const token = body !== null && typeof body === 'object' ? (body as { accessToken?: unknown }).accessToken : undefined;
        if (typeof token !== 'string' || token === '') return false;
        accessToken = token;
        return true;
      },
    );
  } catch {
    return false;
  }
}

/**
 * Renews the access token with the refresh cookie. One renewal at a time for the
 * whole page: callers that ask while one runs share its result. Never fails.
 */
export function refreshAccessToken(): Promise<boolean> {
  if (!pendingRenewal) {
    pendingRenewal = renew().finally(() => {
      pendingRenewal = null;
    });
  }
  return pendingRenewal;
}
