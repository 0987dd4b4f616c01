// Starts the real service binary for the gateway's tests (through the
// service's test harness) and creates accounts through its HTTP API.
import { startService as startDevService, type Service } from './harness';

/**
 * A channel every signed-in user may subscribe to on the started service: a
 * fixture of the development gateway, so that rooms can be tested apart from
 * communities and conversations.
 */
export const TEST_CHANNEL = '3f2b8c1e-6d4a-4f7e-9a0b-5c6d7e8f9a01';

export type RunningService = Service;

export interface ServiceOptions {
  env?: Record<string, string>;
  args?: string[];
}

/** The service with --dev and the gateway's channel fixture. */
export function startService(options: ServiceOptions = {}): Promise<Service> {
  return startDevService({
    args: options.args,
    env: { OSTREL_DEV: '1', OSTREL_GATEWAY_TEST_CHANNELS: TEST_CHANNEL, ...options.env },
  });
}

export interface Account {
  id: string;
  handle: string;
  token: string;
}

async function post(base: string, route: string, body: unknown, token?: string): Promise<unknown> {
  const response = await fetch(`${base}/v1${route}`, {
    method: 'POST',
    headers: {
      'content-type': 'application/json',
      ...(token ? { authorization: `Bearer ${token}` } : {}),
    },
    body: JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`POST ${route}: ${response.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

let accounts = 0;

/** Registers an account without an e-mail address and signs in. */
export async function createAccount(base: string): Promise<Account> {
  const handle = `gw_${process.pid}_${Date.now() % 100000}_${accounts++}`;
  const password = 'correct horse battery';
  await post(base, '/auth/register', { handle, displayName: handle, password });
  return signIn(base, handle, password);
}

export async function signIn(base: string, login: string, password: string): Promise<Account> {
  const pair = (await post(base, '/auth/login', { login, password })) as {
    accessToken?: string;
    user?: { id: string; handle: string };
  };
  if (!pair.accessToken || !pair.user) throw new Error(`login gave no token: ${JSON.stringify(pair)}`);
  return { id: pair.user.id, handle: pair.user.handle, token: pair.accessToken };
}
