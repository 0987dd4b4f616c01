// Shared pieces of the browser end-to-end tests: the real service on free
// ports, a forward proxy that lets the built interface keep its configured
// origins (API, web, store) while the service listens elsewhere, and Debian's
// Chromium driven by playwright-core.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer, request as httpRequest, type Server, type ServerResponse } from 'node:http';
import { connect, type AddressInfo, type Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';
import { chromium, type Browser, type BrowserContextOptions, type Page } from 'playwright-core';
import { launchService, parseBody, portOf, type LaunchedService, type LogRecord } from '../../service/tests/harness';

export { serviceBinary } from '../../service/tests/harness';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

interface Origins {
  apiOrigin: string;
  mediaOrigin: string;
  webOrigin: string;
  assetOrigin: string;
}

/** The origins the interface was built with (development profile). */
export const origins: Origins = JSON.parse(readFileSync(join(repoRoot, 'config/development.json'), 'utf8'));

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
  log: LogRecord[];
  /** Stops the process, keeping the data directory; SIGKILL stops it without a chance to clean up. */
  halt(signal?: 'SIGTERM' | 'SIGKILL'): Promise<void>;
  /** Starts it again on the same ports with the same data, so a page can see the service come back. */
  resume(): Promise<void>;
  stop(): Promise<void>;
}

/**
 * Starts the service on free ports with a fresh data directory and waits for
 * its "listening" line; `env` adds to its environment.
 */
export async function startService(
  extraArgs: string[] = [],
  web = webDir(),
  env: Record<string, string> = {},
): Promise<RunningService> {
  const dataDir = mkdtempSync(join(tmpdir(), 'ostrel-e2e-data-'));
  const log: LogRecord[] = [];
  // free ports the first time, the same ones after a halt
  const ports = { api: 0, web: 0, store: 0 };
  let running: LaunchedService | undefined;

  const launch = async () => {
    const args = [
      '--data', dataDir,
      '--dev',
      '--api-port', String(ports.api),
      '--web-port', String(ports.web),
      '--store-port', String(ports.store),
      '--store-origin', origins.assetOrigin,
      '--web', web,
      '--allow-origin', origins.webOrigin,
      ...extraArgs,
    ];
    running = await launchService(args, log, env);
    ports.api = portOf(running.listening.api) ?? 0;
    ports.web = portOf(running.listening.web) ?? 0;
    ports.store = portOf(running.listening.store) ?? 0;
    if (!ports.api) throw new Error(`no API port in ${JSON.stringify(running.listening)}`);
  };

  const halt = async (signal: 'SIGTERM' | 'SIGKILL' = 'SIGTERM') => {
    const current = running;
    running = undefined;
    if (!current || current.child.exitCode !== null) return;
    current.child.kill(signal);
    const timer = setTimeout(() => current.child.kill('SIGKILL'), 5000);
    await current.exited;
    clearTimeout(timer);
  };

  await launch();
  return {
    get apiPort() {
      return ports.api;
    },
    get webPort() {
      return ports.web || undefined;
    },
    get storePort() {
      return ports.store || undefined;
    },
    log,
    halt,
    resume: launch,
    async stop() {
      await halt();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

export interface OriginProxy {
  port: number;
  /** Every plain HTTP request the proxy has answered in full, in order. */
  answered: { url: string; status: number }[];
  /** Cuts (or restores) one origin, as if the network to it were down. */
  setDown(host: string, down: boolean): void;
  close(): Promise<void>;
}

/**
 * Rewrites the body of a plain HTTP answer: given the request's URL, a function
 * that turns the answer's text into the text the browser gets, or undefined to
 * pass the answer on untouched.
 */
export type AnswerRewrite = (url: URL) => ((body: string) => string) | undefined;

/**
 * A forward proxy for the browser: "host:port" of a configured origin maps to
 * the local port where that part of the service really listens. Plain HTTP is
 * forwarded request by request; CONNECT (WebSocket) is tunnelled.
 */
export async function startOriginProxy(
  routes: Record<string, number | undefined>,
  options: { rewrite?: AnswerRewrite } = {},
): Promise<OriginProxy> {
  const table = new Map(Object.entries(routes).filter((entry): entry is [string, number] => entry[1] !== undefined));
  const sockets = new Set<Socket>();
  const down = new Set<string>();
  const answered: { url: string; status: number }[] = [];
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
        res.on('finish', () => answered.push({ url: target.toString(), status: res.statusCode }));
        const rewrite = options.rewrite?.(target);
        if (!rewrite) {
          res.writeHead(answer.statusCode ?? 502, answer.statusMessage, answer.rawHeaders);
          answer.pipe(res);
          return;
        }
        const chunks: Buffer[] = [];
        answer.on('data', (chunk: Buffer) => chunks.push(chunk));
        answer.on('end', () => {
          const body = Buffer.from(rewrite(Buffer.concat(chunks).toString('utf8')));
          const headers = { ...answer.headers, 'content-length': String(body.length) };
          delete headers['transfer-encoding'];
          res.writeHead(answer.statusCode ?? 502, answer.statusMessage, headers);
          res.end(body);
        });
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
    answered,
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

/** Flags for every Chromium the tests and benchmarks start. */
export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/**
 * Debian's Chromium, headless; with a proxy port, all traffic goes through
 * that proxy (loopback included). playwright-core gives every launch a fresh
 * profile directory.
 */
export function launchChromium(proxyPort?: number): Promise<Browser> {
  const proxy = proxyPort === undefined ? [] : [`--proxy-server=http://127.0.0.1:${proxyPort}`, '--proxy-bypass-list=<-loopback>'];
  return chromium.launch({
    executablePath: process.env.OSTREL_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--headless', ...CHROMIUM_FLAGS, ...proxy],
  });
}

/** A page of the built interface at its configured web origin. */
export const webUrl = (path: string) => new URL(path, origins.webOrigin).toString();

/** The service, the origin proxy in front of it and a Chromium that goes through the proxy. */
export interface BrowserRig {
  service: RunningService;
  proxy: OriginProxy;
  browser: Browser;
  /** A page in a fresh browser profile (Russian locale unless told otherwise), closed with the rig. */
  newPage(options?: BrowserContextOptions): Promise<Page>;
  close(): Promise<void>;
}

/** Starts the rig; `web` is the built interface the service serves. */
export async function startBrowserRig(web?: string): Promise<BrowserRig> {
  const service = await startService([], web);
  const parts: { proxy?: OriginProxy; browser?: Browser } = {};
  const close = async () => {
    await parts.browser?.close();
    await parts.proxy?.close();
    await service.stop();
  };
  try {
    if (service.webPort === undefined) {
      throw new Error('the service does not serve the built interface (--web): no web port in its "listening" line');
    }
    parts.proxy = await startOriginProxy(proxyRoutes(service));
    parts.browser = await launchChromium(parts.proxy.port);
  } catch (error) {
    await close();
    throw error;
  }
  const { proxy, browser } = parts as Required<typeof parts>;
  return {
    service,
    proxy,
    browser,
    async newPage(options) {
      const context = await browser.newContext({ locale: 'ru-RU', ...options });
      return context.newPage();
    },
    close,
  };
}

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.webmanifest': 'application/manifest+json',
};

export interface StaticSite {
  origin: string;
  close(): Promise<void>;
}

/**
 * Serves a directory of built files on a free local port. `answer` may take a
 * request first (a path of its own) and returns true when it did.
 */
export async function serveDirectory(root: string, answer?: (path: string, res: ServerResponse) => boolean): Promise<StaticSite> {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname));
    if (answer?.(path, res)) return;
    let file = join(root, path);
    if (!file.startsWith(root)) return void res.writeHead(403).end();
    if (existsSync(file) && statSync(file).isDirectory()) file = join(file, 'index.html');
    if (!existsSync(file)) return void res.writeHead(404).end();
    res.writeHead(200, { 'content-type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
    res.end(readFileSync(file));
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  return {
    origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes: Buffer): number {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff]! ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** A real RGB PNG picture; `pixel` colours it (plain grey by default). */
export function png(
  width: number,
  height: number,
  pixel: (x: number, y: number) => [number, number, number] = () => [0x55, 0x55, 0x55],
): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bits per channel
  header[9] = 2; // RGB
  const rows: Buffer[] = [];
  for (let y = 0; y < height; y += 1) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x += 1) row.set(pixel(x, y), 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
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
  return { status: response.status, body: parseBody(await response.text()) as T, headers: response.headers };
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
