// Starts the real service binary on free ports with a fresh data directory and
// talks to it over real HTTP, keeping cookies like a browser would.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export function serviceBinary(): string {
  return path.resolve(repoRoot, process.env.OSTREL_SERVICE_BIN ?? 'build/service/ostrel-service');
}

export interface LogRecord {
  event?: string;
  [key: string]: unknown;
}

/** A started service process, once it has printed its "listening" line. */
export interface LaunchedService {
  child: ChildProcess;
  /** The "listening" line. */
  listening: LogRecord;
  /** Resolves with the exit code. */
  exited: Promise<number | null>;
}

/**
 * Starts the service binary with `args` and waits for its "listening" line;
 * every JSON line it prints goes to `logs`. The end-to-end tests start it
 * the same way.
 */
export async function launchService(
  args: string[],
  logs: LogRecord[],
  env: Record<string, string> = {},
): Promise<LaunchedService> {
  const child: ChildProcess = spawn(serviceBinary(), args, {
    cwd: repoRoot,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      // Cheap password hashing keeps account set-up fast in tests.
      OSTREL_PWHASH_OPS: '1',
      OSTREL_PWHASH_MEM_KIB: '8',
      ...env,
    },
  });
  let stderr = '';
  child.stderr?.on('data', (chunk: Buffer) => {
    stderr += chunk.toString();
  });
  const exited = new Promise<number | null>((resolve) => child.once('exit', (code) => resolve(code)));
  const listening = await new Promise<LogRecord>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`service did not start: ${stderr}`)), 30000);
    createInterface({ input: child.stdout! }).on('line', (line) => {
      let record: LogRecord;
      try {
        record = JSON.parse(line) as LogRecord;
      } catch {
        return;
      }
      logs.push(record);
      if (record.event === 'listening') {
        clearTimeout(timer);
        resolve(record);
      }
    });
    void exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`service exited with ${code}: ${stderr}`));
    });
  });
  return { child, listening, exited };
}

/** A port of the "listening" line: a number, or an object with one. */
export function portOf(value: unknown): number | undefined {
  if (typeof value === 'number') return value;
  if (value && typeof value === 'object' && typeof (value as { port?: unknown }).port === 'number') {
    return (value as { port: number }).port;
  }
  return undefined;
}

/** An answer's body: JSON when it parses, else the text itself. */
export function parseBody(text: string): unknown {
  try {
    return text ? JSON.parse(text) : undefined;
  } catch {
    return text;
  }
}

export interface Mail {
  to: string;
  subject: string;
  text: string;
  data: { code?: string; token?: string; url?: string };
}

export interface Service {
  base: string;
  port: number;
  /** The service's process id. */
  pid: number;
  dataDir: string;
  logs: LogRecord[];
  mail(to: string): Promise<Mail[]>;
  lastCode(to: string): Promise<string>;
  /** Moves the service's clock forward. */
  advance(seconds: number): Promise<void>;
  /** The service's "now" in Unix milliseconds. */
  now(): Promise<number>;
  /** Sends the signal and waits for the exit; keeps the data directory when asked. */
  stop(options?: { signal?: NodeJS.Signals; keepData?: boolean }): Promise<number | null>;
}

export interface StartOptions {
  args?: string[];
  env?: Record<string, string>;
  dev?: boolean;
  dataDir?: string;
}

export async function startService(options: StartOptions = {}): Promise<Service> {
  const dataDir = options.dataDir ?? mkdtempSync(path.join(tmpdir(), 'ostrel-service-'));
  const args = ['--data', dataDir, '--api-port', '0', '--store-port', '0', '--web-port', '0'];
  if (options.dev ?? true) args.push('--dev');
  args.push(...(options.args ?? []));
  const logs: LogRecord[] = [];
  const { child, listening, exited } = await launchService(args, logs, options.env);
  const port = portOf(listening.api);
  if (port === undefined) throw new Error(`no API port in ${JSON.stringify(listening)}`);
  const base = `http://127.0.0.1:${port}`;
  const service: Service = {
    base,
    port,
    pid: child.pid!,
    dataDir,
    logs,
    async mail(to) {
      const response = await fetch(`${base}/dev/mail?to=${encodeURIComponent(to)}`);
      return (await response.json()) as Mail[];
    },
    async lastCode(to) {
      const box = await service.mail(to);
      const code = box.at(-1)?.data.code;
      if (!code) throw new Error(`no code mailed to ${to}`);
      return code;
    },
    async advance(seconds) {
      const response = await fetch(`${base}/dev/clock`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ advanceSeconds: seconds }),
      });
      if (!response.ok) throw new Error(`clock: ${response.status}`);
    },
    async now() {
      const response = await fetch(`${base}/dev/clock`);
      return ((await response.json()) as { nowMs: number }).nowMs;
    },
    async stop({ signal = 'SIGTERM', keepData = false } = {}) {
      if (child.exitCode === null) child.kill(signal);
      const code = await exited;
      if (!keepData) rmSync(dataDir, { recursive: true, force: true });
      return code;
    },
  };
  return service;
}

export interface Answer<T = any> {
  status: number;
  body: T;
  headers: Headers;
}

/** One browser-like client: its own cookie jar and access token. */
export class Client {
  cookies = new Map<string, string>();
  token: string | undefined;

  constructor(
    private readonly base: string,
    private readonly userAgent = 'Mozilla/5.0 (X11; Linux x86_64) OstrelTest',
  ) {}

  async request<T = any>(
    method: string,
    path: string,
    body?: unknown,
    headers: Record<string, string> = {},
  ): Promise<Answer<T>> {
    const all: Record<string, string> = { 'user-agent': this.userAgent, ...headers };
    if (body !== undefined) all['content-type'] ??= 'application/json';
    if (this.token) all.authorization ??= `Bearer ${this.token}`;
    if (this.cookies.size > 0) {
      all.cookie = [...this.cookies].map(([name, value]) => `${name}=${value}`).join('; ');
    }
    const response = await fetch(this.base + path, {
      method,
      headers: all,
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    });
    for (const cookie of response.headers.getSetCookie()) {
      const [pair] = cookie.split(';');
      const eq = pair!.indexOf('=');
      const name = pair!.slice(0, eq);
      const value = pair!.slice(eq + 1);
      if (/max-age=0\b/i.test(cookie) || value === '') this.cookies.delete(name);
      else this.cookies.set(name, value);
    }
    return { status: response.status, body: parseBody(await response.text()) as T, headers: response.headers };
  }

  get = <T = any>(path: string) => this.request<T>('GET', path);
  post = <T = any>(path: string, body?: unknown) => this.request<T>('POST', path, body ?? {});
  patch = <T = any>(path: string, body?: unknown) => this.request<T>('PATCH', path, body ?? {});
  delete = <T = any>(path: string) => this.request<T>('DELETE', path);
}

let counter = 0;
/** A unique user name for this run. */
export function uniqueHandle(prefix = 'user'): string {
  counter += 1;
  return `${prefix}_${process.pid % 10000}_${counter}`;
}

export interface Account {
  client: Client;
  id: string;
  handle: string;
  email?: string;
  password: string;
}

/** Registers (with a verified e-mail when asked) and signs in a new client. */
export async function signUp(
  service: Service,
  options: { handle?: string; email?: boolean; password?: string; displayName?: string } = {},
): Promise<Account> {
  const handle = options.handle ?? uniqueHandle();
  const password = options.password ?? 'correct horse battery';
  const email = options.email ? `${handle}@example.com` : undefined;
  const client = new Client(service.base);
  const registered = await client.post('/v1/auth/register', {
    handle,
    displayName: options.displayName ?? `Name ${handle}`,
    password,
    ...(email ? { email } : {}),
  });
  if (registered.status !== 201) throw new Error(`register: ${JSON.stringify(registered.body)}`);
  if (email) {
    const verified = await client.post('/v1/auth/verify-email', {
      email,
      code: await service.lastCode(email),
    });
    if (verified.status !== 200) throw new Error(`verify: ${JSON.stringify(verified.body)}`);
  }
  let login = await client.post('/v1/auth/login', { login: handle, password });
  if (login.body?.challengeId) {
    login = await client.post('/v1/auth/login/device', {
      challengeId: login.body.challengeId,
      code: await service.lastCode(email!),
    });
  }
  if (login.status !== 200) throw new Error(`login: ${JSON.stringify(login.body)}`);
  client.token = login.body.accessToken;
  return { client, id: login.body.user.id, handle, email, password };
}
