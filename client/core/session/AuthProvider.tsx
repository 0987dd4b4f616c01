import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { api, refreshAccessToken, setAccessToken } from '../api';
import { clearOfflineData, setOfflineUser } from '../offline/store';
import { mayDiscardUnsent } from '../offline/unsent';
import { userSchema, type User } from '../protocol';

export const INVALID_SIGN_IN_ANSWER = 'Некорректный ответ сервера';

/** The service asks to confirm a new device with a code sent by e-mail. */
export interface DeviceChallenge {
  challengeId: string;
}

export interface Auth {
  /** The signed-in user; null before the restore, after a failed one and after sign-out. */
  user: User | null;
  /** True until the start-up restore has finished. */
  loading: boolean;
  /** Signs in; resolves to a challenge when the device must be confirmed first. */
  login(login: string, password: string, totpCode?: string): Promise<DeviceChallenge | undefined>;
  confirmDevice(challengeId: string, code: string): Promise<void>;
  /** Signs out locally in every case; a failure of the service call is passed on afterwards. */
  logout(): Promise<void>;
  /** Replaces `user` with a fresh copy from the service; null on any failure. */
  reload(): Promise<void>;
}

/**
 * Closes the shared gateway connection. Its code comes with the screens that
 * connect, not with every page: when it was never loaded there is nothing to
 * close, and a failure to load it means the same.
 */
async function closeGatewayIfLoaded(): Promise<void> {
  try {
    const { closeGateway } = await import('../gateway');
    closeGateway();
  } catch {
    // never loaded: no connection exists
  }
}

const AuthContext = createContext<Auth | null>(null);

function post(body: unknown): RequestInit {
  return { method: 'POST', body: JSON.stringify(body) };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** Reads a token answer (`accessToken` and `user`), or fails with the fixed text. */
function readTokenAnswer(answer: unknown): { accessToken: string; user: User } {
  if (!isRecord(answer) || typeof answer.accessToken !== 'string' || !answer.accessToken) {
    throw new Error(INVALID_SIGN_IN_ANSWER);
  }
  const user = userSchema.safeParse(answer.user);
  if (!user.success) throw new Error(INVALID_SIGN_IN_ANSWER);
  return { accessToken: answer.accessToken, user: user.data };
}

/** The session of the page: created once above every screen, lives until the document goes. */
export function AuthProvider({ children }: { children: ReactNode }) {
  const [user, setUser] = useState<User | null>(null);
  const [loading, setLoading] = useState(true);
  // Bumped whenever the user is set by sign-in or sign-out, so an older
  // reload that answers later does not overwrite it.
  const userVersion = useRef(0);
  const restoreStarted = useRef(false);

  const userRef = useRef<User | null>(null);

  const replaceUser = useCallback((next: User | null) => {
    userVersion.current += 1;
    userRef.current = next;
    // The offline data read and written from now on is this account's.
    setOfflineUser(next?.id ?? null);
    setUser(next);
  }, []);

  const reload = useCallback(async () => {
    const version = userVersion.current;
    let next: User | null = null;
    try {
      const parsed = userSchema.safeParse(await api('/me'));
      if (parsed.success) next = parsed.data;
    } catch {
      next = null;
    }
    if (userVersion.current === version) replaceUser(next);
  }, [replaceUser]);

  const login = useCallback(
    async (login: string, password: string, totpCode?: string) => {
      const body: Record<string, string> = { login, password };
      if (totpCode) body.totpCode = totpCode;
      const answer = await api('/auth/login', post(body), false);
      if (isRecord(answer) && typeof answer.challengeId === 'string' && answer.challengeId) {
        return { challengeId: answer.challengeId };
      }
      const tokens = readTokenAnswer(answer);
      setAccessToken(tokens.accessToken);
      replaceUser(tokens.user);
      return undefined;
    },
    [replaceUser],
  );

  const confirmDevice = useCallback(
    async (challengeId: string, code: string) => {
      const answer = await api('/auth/login/device', post({ challengeId, code }), false);
      const tokens = readTokenAnswer(answer);
      setAccessToken(tokens.accessToken);
      replaceUser(tokens.user);
    },
    [replaceUser],
  );

  const logout = useCallback(async () => {
    const leaving = userRef.current?.id ?? null;
    // Nothing more is written for the leaving account; then its unsent
    // messages, if any, are deleted only when the user agrees.
    setOfflineUser(null);
    const discardUnsent = leaving === null || (await mayDiscardUnsent(leaving));
    let failure: unknown;
    try {
      await api('/auth/logout', { method: 'POST', body: '{}' });
    } catch (error) {
      failure = error;
    }
    setAccessToken(null);
    replaceUser(null);
    // A connection opened with the old token must not outlive the session.
    await closeGatewayIfLoaded();
    try {
      if (leaving !== null) await clearOfflineData(leaving, { keepUnsent: !discardUnsent });
    } catch (error) {
      console.warn('Could not delete the offline data', error);
    }
    if (failure !== undefined) throw failure;
  }, [replaceUser]);

  useEffect(() => {
    if (restoreStarted.current) return;
    restoreStarted.current = true;
    void (async () => {
      try {
        if (await refreshAccessToken()) await reload();
      } finally {
        setLoading(false);
      }
    })();
  }, [reload]);

  const value = useMemo<Auth>(
    () => ({ user, loading, login, confirmDevice, logout, reload }),
    [user, loading, login, confirmDevice, logout, reload],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

/** The session; only inside `AuthProvider`. */
export function useAuth(): Auth {
  const auth = useContext(AuthContext);
  if (!auth) throw new Error('useAuth must be used inside AuthProvider');
  return auth;
}
