// Shared pieces of the browser end-to-end tests: the real service on free
// ports, a forward proxy that lets the built interface keep its configured
// origins (API, web, store) while the service listens elsewhere, and Debian's
// Chromium driven by playwright-core.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, request as httpRequest, type Server } from 'node:http';
import { connect, type AddressInfo, type Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser } from 'playwright-core';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

interface Origins {
  apiOrigin: string;
  webOrigin: string;
  assetOrigin: string;
}

/** The origins the interface was built with (development profile). */
export const origins: Origins = JSON.parse(readFileSync(join(repoRoot, 'config/development.json'), 'utf8'));

export function serviceBinary(): string {
  return resolve(repoRoot, process.env.OSTREL_SERVICE_BIN ?? 'build/service/ostrel-service');
}

/** The built interface: OSTREL_WEB_OUT or web/out, built into a temporary directory when absent. */
export function webDir(): string {
  const built = resolve(repoRoot, process.env.OSTREL_WEB_OUT ?? 'web/out');
  if (existsSync(join(built, 'login/index.html'))) return built;
  const out = mkdtempSync(join(tmpdir(), 'ostrel-web-'));
  const result = spawnSync('npx', ['vite', 'build', '--config', 'client/vite.config.ts', '--outDir', out, '--emptyOutDir'], {
    cwd: repoRoot,
    stdio: 'inherit',
  });
  if (result.status !== 0) throw new Error('building the interface failed');
  return out;
}

export interface RunningService {
  apiPort: number;
  webPort: number | undefined;
  storePort: number | undefined;
  /** Every log line the service printed. */
  log: Array<Record<string, unknown>>;
  stop(): Promise<void>;
}

function portOf(value: unknown): number | undefined {
  if (typeof value === 'number') return value;
  if (value && typeof value === 'object' && typeof (value as { port?: unknown }).port === 'number') {
    return (value as { port: number }).port;
  }
  return undefined;
}

/** Starts the service on free ports with a fresh data directory and waits for its "listening" line. */
export async function startService(extraArgs: string[] = [], web = webDir()): Promise<RunningService> {
  const dataDir = mkdtempSync(join(tmpdir(), 'ostrel-e2e-data-'));
  const args = [
    '--data', dataDir,
    '--dev',
    '--api-port', '0',
    '--web-port', '0',
    '--store-port', '0',
    '--store-origin', origins.assetOrigin,
    '--web', web,
    '--allow-origin', origins.webOrigin,
    ...extraArgs,
  ];
  const child: ChildProcess = spawn(serviceBinary(), args, {
    cwd: repoRoot,
    stdio: ['ignore', 'pipe', 'pipe'],
    // fast password hashing for tests, when the service honours it
    env: { ...process.env, OSTREL_PWHASH_OPS: '1', OSTREL_PWHASH_MEM_KIB: '8192' },
  });
  const log: Array<Record<string, unknown>> = [];
  let stderr = '';
  child.stderr!.on('data', (chunk: Buffer) => {
    stderr += chunk.toString();
  });
  const listening = await new Promise<Record<string, unknown>>((resolvePromise, reject) => {
    let buffered = '';
    const timer = setTimeout(() => reject(new Error(`the service did not start:\n${stderr}`)), 30000);
    child.stdout!.on('data', (chunk: Buffer) => {
      buffered += chunk.toString();
      let newline: number;
      while ((newline = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, newline);
        buffered = buffered.slice(newline + 1);
        try {
          const entry = JSON.parse(line) as Record<string, unknown>;
          log.push(entry);
          if (entry.event === 'listening') {
            clearTimeout(timer);
            resolvePromise(entry);
          }
        } catch {
          // not a log line
        }
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the service exited with ${code}:\n${stderr}`));
    });
  });
  const apiPort = portOf(listening.api);
  if (apiPort === undefined) throw new Error(`no API port in ${JSON.stringify(listening)}`);
  return {
    apiPort,
    webPort: portOf(listening.web),
    storePort: portOf(listening.store),
    log,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((done) => child.once('exit', done));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

export interface OriginProxy {
  port: number;
  /** Cuts (or restores) one origin, as if the network to it were down. */
  setDown(host: string, down: boolean): void;
  close(): Promise<void>;
}

/**
 * A forward proxy for the browser: "host:port" of a configured origin maps to
 * the local port where that part of the service really listens. Plain HTTP is
 * forwarded request by request; CONNECT (WebSocket) is tunnelled.
 */
export async function startOriginProxy(routes: Record<string, number | undefined>): Promise<OriginProxy> {
  const table = new Map(Object.entries(routes).filter((entry): entry is [string, number] => entry[1] !== undefined));
  const sockets = new Set<Socket>();
  const down = new Set<string>();
  const server: Server = createServer((req, res) => {
    let target: URL;
    try {
      target = new URL(req.url ?? '');
    } catch {
      res.writeHead(400).end();
      return;
    }
    if (down.has(target.host)) {
      req.socket.destroy();
      return;
    }
    const port = table.get(target.host);
    if (port === undefined) {
      res.writeHead(502).end();
      return;
    }
    const headers = { ...req.headers };
    delete headers['proxy-connection'];
    const upstream = httpRequest(
      { host: '127.0.0.1', port, method: req.method, path: target.pathname + target.search, headers },
      (answer) => {
        res.writeHead(answer.statusCode ?? 502, answer.statusMessage, answer.rawHeaders);
        answer.pipe(res);
      },
    );
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  server.on('connect', (req, client: Socket, head: Buffer) => {
    const port = table.get(req.url ?? '');
    if (port === undefined || down.has(req.url ?? '')) {
      client.destroy();
      return;
    }
    const upstream = connect(port, '127.0.0.1', () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head.length) upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    sockets.add(upstream);
    upstream.on('close', () => sockets.delete(upstream));
    upstream.on('error', () => client.destroy());
    client.on('error', () => upstream.destroy());
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  return {
    port: (server.address() as AddressInfo).port,
    setDown(host, isDown) {
      if (isDown) down.add(host);
      else down.delete(host);
      // kept-alive connections would bypass the check
      for (const socket of sockets) socket.destroy();
    },
    close: () =>
      new Promise<void>((done) => {
        for (const socket of sockets) socket.destroy();
        server.close(() => done());
      }),
  };
}

/** Maps the interface's configured origins to the running service. */
export function proxyRoutes(service: RunningService): Record<string, number | undefined> {
  return {
    [new URL(origins.apiOrigin).host]: service.apiPort,
    [new URL(origins.webOrigin).host]: service.webPort,
    [new URL(origins.assetOrigin).host]: service.storePort,
  };
}

export interface LaunchedChromium {
  browser: Browser;
  close(): Promise<void>;
}

/**
 * Debian's Chromium, headless, all traffic through the proxy (loopback
 * included). playwright-core gives every launch a fresh profile directory.
 */
export async function launchChromium(proxyPort: number): Promise<LaunchedChromium> {
  const browser = await chromium.launch({
    executablePath: process.env.OSTREL_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--proxy-server=http://127.0.0.1:${proxyPort}`,
      '--proxy-bypass-list=<-loopback>',
    ],
  });
  return {
    browser,
    async close() {
      await browser.close();
    },
  };
}

/** Talks to the service directly (as a script would), not through the browser. */
export async function serviceCall<T = unknown>(
  service: RunningService,
  method: string,
  path: string,
  options: { body?: unknown; token?: string; cookie?: string } = {},
): Promise<{ status: number; body: T; headers: Headers }> {
  const headers: Record<string, string> = {};
  if (options.body !== undefined) headers['content-type'] = 'application/json';
  if (options.token) headers.authorization = `Bearer ${options.token}`;
  if (options.cookie) headers.cookie = options.cookie;
  const response = await fetch(`http://127.0.0.1:${service.apiPort}${path}`, {
    method,
    headers,
    body: options.body === undefined ? undefined : JSON.stringify(options.body),
  });
  const text = await response.text();
  let body: unknown = undefined;
  try {
    body = text ? JSON.parse(text) : undefined;
  } catch {
    body = text;
  }
  return { status: response.status, body: body as T, headers: response.headers };
}

/** The newest e-mail the dev mailbox holds for an address. */
export async function latestMail(
  service: RunningService,
  address: string,
): Promise<{ subject: string; text: string; data: Record<string, unknown> } | undefined> {
  const { status, body } = await serviceCall<Array<{ subject: string; text: string; data: Record<string, unknown> }>>(
    service,
    'GET',
    `/dev/mail?to=${encodeURIComponent(address)}`,
  );
  if (status !== 200 || !Array.isArray(body)) return undefined;
  return body.at(-1);
}

/** A six-digit code found in an e-mail: its data first, then its text. */
export function codeOf(mail: { text: string; data: Record<string, unknown> } | undefined): string {
  if (!mail) throw new Error('no e-mail');
  const fromData = mail.data?.code;
  if (typeof fromData === 'string' && /^\d{6}$/.test(fromData)) return fromData;
  const match = /\b(\d{6})\b/.exec(mail.text);
  if (!match) throw new Error(`no code in e-mail: ${mail.text}`);
  return match[1]!;
}
