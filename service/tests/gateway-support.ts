// Starts the real service binary for the gateway's tests and benchmarks and
// creates accounts through its HTTP API.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

/**
 * A channel every signed-in user may subscribe to on the started service: a
 * fixture of the development gateway, so that rooms can be tested apart from
 * communities and conversations.
 */
export const TEST_CHANNEL = '3f2b8c1e-6d4a-4f7e-9a0b-5c6d7e8f9a01';

export function serviceBinary(): string {
  return process.env.OSTREL_SERVICE_BIN ?? path.join(repoRoot, 'build/service/ostrel-service');
}

export interface RunningService {
  base: string;
  pid: number;
  /** Stops the service and removes its data directory. */
  stop(): Promise<void>;
  /** CPU seconds (user + system) and resident memory (kB) of the process, from /proc. */
  usage(): { cpuSeconds: number; rssKb: number };
}

export interface ServiceOptions {
  env?: Record<string, string>;
  args?: string[];
}

export async function startService(options: ServiceOptions = {}): Promise<RunningService> {
  const data = mkdtempSync(path.join(tmpdir(), 'ostrel-gateway-'));
  const child: ChildProcess = spawn(
    serviceBinary(),
    ['--dev', '--data', data, '--api-port', '0', '--store-port', '0', '--web-port', '0', ...(options.args ?? [])],
    {
      stdio: ['ignore', 'pipe', 'pipe'],
      // Cheap password hashing keeps account set-up fast in tests.
      env: {
        ...process.env,
        OSTREL_PWHASH_OPS: '1',
        OSTREL_PWHASH_MEM_KIB: '8',
        OSTREL_DEV: '1',
        OSTREL_GATEWAY_TEST_CHANNELS: TEST_CHANNEL,
        ...options.env,
      },
    },
  );
  let stderr = '';
  child.stderr?.on('data', (chunk: Buffer) => {
    stderr += chunk.toString();
  });
  const port = await new Promise<number>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`service did not start: ${stderr}`)), 30000);
    const lines = createInterface({ input: child.stdout! });
    lines.on('line', (line) => {
      try {
        const record = JSON.parse(line) as { event?: string; api?: number };
        if (record.event === 'listening' && typeof record.api === 'number') {
          clearTimeout(timer);
          resolve(record.api);
        }
      } catch {
        // not a log record
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`service exited with ${code}: ${stderr}`));
    });
  });
  const pid = child.pid!;
  return {
    base: `http://127.0.0.1:${port}`,
    pid,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(data, { recursive: true, force: true });
    },
    usage() {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const ticks = Number(fields[11]) + Number(fields[12]);
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      const rss = /VmRSS:\s+(\d+)/.exec(status);
      return { cpuSeconds: ticks / 100, rssKb: rss ? Number(rss[1]) : 0 };
    },
  };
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
