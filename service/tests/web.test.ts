// The service's web listener (--web DIR) over real HTTP: the built interface
// with its content types, cache rules, entity tags and page policy, and the
// refusal of every path that leads outside the served directory.
import { spawn, type ChildProcess } from 'node:child_process';
import { createHash } from 'node:crypto';
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { Client, uniqueHandle } from './harness';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const serviceBinary = process.env.OSTREL_SERVICE_BIN ?? path.join(repoRoot, 'build/service/ostrel-service');
const builtInterface = path.join(repoRoot, 'web/out');

interface WebService {
  base: string;
  port: number;
  apiPort: number;
  allowedOrigins: string[];
  stop(): Promise<void>;
}

/** Starts the service with `--web dir` on free ports; resolves with its web port. */
async function startWithWeb(dir: string): Promise<WebService> {
  const data = mkdtempSync(path.join(tmpdir(), 'ostrel-web-data-'));
  const child: ChildProcess = spawn(
    serviceBinary,
    ['--data', data, '--api-port', '0', '--store-port', '0', '--web-port', '0', '--web', dir],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, OSTREL_PWHASH_OPS: '1', OSTREL_PWHASH_MEM_KIB: '8' } },
  );
  let output = '';
  child.stderr!.on('data', (chunk: Buffer) => (output += chunk.toString()));
  const listening = await new Promise<{ web: number; api: number; allowedOrigins: string[] }>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the service did not start: ${output}`)), 30000);
    createInterface({ input: child.stdout! }).on('line', (line) => {
      output += `${line}\n`;
      try {
        const record = JSON.parse(line) as { event?: string; web?: unknown; api: number; allowedOrigins: string[] };
        if (record.event === 'listening') {
          clearTimeout(timer);
          if (typeof record.web === 'number') resolve(record as typeof record & { web: number });
          else reject(new Error(`no web port in ${line}`));
        }
      } catch {
        // not a log record
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      // let the last lines arrive
      setTimeout(() => reject(new Error(`the service exited with ${code}: ${output}`)), 100);
    });
  });
  const port = listening.web;
  return {
    base: `http://127.0.0.1:${port}`,
    port,
    apiPort: listening.api,
    allowedOrigins: listening.allowedOrigins,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((done) => child.once('exit', done));
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(data, { recursive: true, force: true });
    },
  };
}

/** One request written by hand, so that the path reaches the service exactly as given. */
function rawRequest(port: number, text: string): Promise<{ status: number; head: string; body: string }> {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1', () => socket.write(text));
    let data = '';
    socket.setEncoding('latin1');
    socket.on('data', (chunk: string) => (data += chunk));
    // A connection the service cuts (after refusing a huge request) counts as an answer.
    socket.on('error', () => socket.destroy());
    socket.on('close', () => {
      const split = data.indexOf('\r\n\r\n');
      const head = split < 0 ? data : data.slice(0, split);
      resolve({ status: Number(/^HTTP\/1\.1 (\d{3})/.exec(head)?.[1] ?? 0), head, body: split < 0 ? '' : data.slice(split + 4) });
    });
  });
}

const rawGet = (port: number, target: string) =>
  rawRequest(port, `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`);

const sha256Source = (text: string | Buffer) => `'sha256-${createHash('sha256').update(text).digest('base64')}'`;

function inlineScriptHashes(html: string): string[] {
  return [...html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/gi)].map((m) => sha256Source(m[1]!));
}

function directive(policy: string, name: string): string[] {
  const found = policy.split(';').map((d) => d.trim().split(/\s+/)).find((d) => d[0] === name);
  return found ? found.slice(1) : [];
}

const nonceOf = (policy: string) => /'nonce-([^']+)'/.exec(policy)?.[1];

const INLINE = 'window.__fixtureInline=1';
const PAGE = (title: string) =>
  `<!doctype html><html><head><script>${INLINE}</script><title>${title}</title>` +
  `<style nonce="__OSTREL_NONCE__">p{}</style><script type="module" src="/assets/main-a1.js"></script></head><body>${title}</body></html>`;

describe.skipIf(!existsSync(serviceBinary))('web listener on a fixture directory', () => {
  let base: string;
  let site: string;
  let service: WebService;

  beforeAll(async () => {
    base = mkdtempSync(path.join(tmpdir(), 'ostrel-web-fixture-'));
    site = path.join(base, 'out');
    for (const dir of ['app', 'login', 'assets', 'nested/deeper']) mkdirSync(path.join(site, dir), { recursive: true });
    const files: Record<string, string> = {
      'index.html': PAGE('landing'),
      'app/index.html': PAGE('workspace'),
      'login/index.html': PAGE('login'),
      '404.html': PAGE('not-found'),
      'offline.html': '<!doctype html><html><head><title>offline</title></head><body></body></html>',
      'assets/main-a1.js': 'console.log("main")',
      'assets/style-b2.css': 'p{color:red}',
      'nested/deeper/chunk.mjs': 'export const x = 1',
      'sw.js': 'self.version = 1',
      'offline.js': 'void 0',
      'manifest.webmanifest': '{"name":"Ostrel"}',
      'brand-mark.svg': '<svg xmlns="http://www.w3.org/2000/svg"/>',
      'login.txt': 'router data',
    };
    for (const [name, text] of Object.entries(files)) writeFileSync(path.join(site, name), text);
    writeFileSync(path.join(base, 'secret.txt'), 'TOP-SECRET');
    symlinkSync(path.join(base, 'secret.txt'), path.join(site, 'leak.txt'));
    symlinkSync(base, path.join(site, 'parent'));
    service = await startWithWeb(site);
  });

  afterAll(async () => {
    await service?.stop();
    if (base) rmSync(base, { recursive: true, force: true });
  });

  it('answers each kind of file with its content type and cache rule', async () => {
    const cases: Array<[string, string, string]> = [
      ['/', 'text/html; charset=utf-8', 'no-cache'],
      ['/app/', 'text/html; charset=utf-8', 'no-cache'],
      ['/offline.html', 'text/html; charset=utf-8', 'no-cache'],
      ['/assets/main-a1.js', 'text/javascript; charset=utf-8', 'public, max-age=31536000, immutable'],
      ['/assets/style-b2.css', 'text/css; charset=utf-8', 'public, max-age=31536000, immutable'],
      ['/sw.js', 'text/javascript; charset=utf-8', 'no-cache'],
      ['/offline.js', 'text/javascript; charset=utf-8', 'no-cache'],
      ['/manifest.webmanifest', 'application/manifest+json', 'no-cache'],
      ['/brand-mark.svg', 'image/svg+xml', 'no-cache'],
      ['/login.txt', 'text/plain; charset=utf-8', 'no-cache'],
    ];
    for (const [target, type, cache] of cases) {
      const response = await fetch(service.base + target);
      expect(response.status, target).toBe(200);
      expect(response.headers.get('content-type'), target).toBe(type);
      expect(response.headers.get('cache-control'), target).toBe(cache);
      expect(response.headers.get('x-content-type-options'), target).toBe('nosniff');
      expect(response.headers.get('etag'), target).toMatch(/^"[0-9a-f]{32}"$/);
      await response.arrayBuffer();
    }
  });

  it('resolves routes like the desktop host, but answers unknown paths with the not-found page and 404', async () => {
    const cases: Array<[string, number, string]> = [
      ['/app/', 200, 'workspace'],
      ['/app', 200, 'workspace'],
      ['/app/?channelId=x&mode=text', 200, 'workspace'],
      ['/login/', 200, 'login'],
      ['/app/index.html', 200, 'workspace'],
      ['/index', 200, 'landing'],
      ['/nowhere/', 404, 'not-found'],
      ['/app/nowhere', 404, 'not-found'],
      ['/assets/', 404, 'not-found'],
      ['/assets/missing-1.js', 404, 'not-found'],
    ];
    for (const [target, status, body] of cases) {
      const response = await fetch(service.base + target);
      expect(response.status, target).toBe(status);
      expect(await response.text(), target).toContain(`<body>${body}</body>`);
    }
    const missing = await fetch(`${service.base}/nowhere`);
    expect(missing.headers.get('content-security-policy')).toContain("script-src 'self'");
    await missing.text();
  });

  it('puts the policy on pages only, with every script of the build, the page\'s inline scripts and a fresh nonce', async () => {
    const first = await fetch(`${service.base}/login/`);
    const second = await fetch(`${service.base}/login/`);
    const [body1, body2] = [await first.text(), await second.text()];
    const policy = first.headers.get('content-security-policy') ?? '';
    expect(policy.split(';').map((d) => d.trim().split(' ')[0])).toEqual([
      'default-src', 'img-src', 'media-src', 'style-src', 'script-src', 'connect-src', 'frame-ancestors',
    ]);
    // No other site may frame a page.
    expect(directive(policy, 'frame-ancestors')).toEqual(["'none'"]);
    expect(first.headers.get('x-frame-options')).toBe('DENY');
    expect(directive(policy, 'style-src')).toEqual(["'self'", "'unsafe-inline'"]);
    const scripts = directive(policy, 'script-src');
    for (const file of ['assets/main-a1.js', 'nested/deeper/chunk.mjs', 'sw.js', 'offline.js']) {
      expect(scripts, file).toContain(sha256Source(readFileSync(path.join(site, file))));
    }
    expect(scripts).toContain(sha256Source(INLINE));
    expect(scripts[0]).toBe("'self'");
    expect(directive(policy, 'connect-src')).toContain('http://localhost:4000');

    const nonce1 = nonceOf(policy);
    const nonce2 = nonceOf(second.headers.get('content-security-policy') ?? '');
    expect(nonce1).toMatch(/^[A-Za-z0-9+/]{22}==$/);
    expect(nonce2).not.toBe(nonce1);
    expect(body1).toContain(`<style nonce="${nonce1}">`);
    expect(body2).toContain(`<style nonce="${nonce2}">`);
    expect(body1).not.toContain('__OSTREL_NONCE__');

    for (const target of ['/assets/main-a1.js', '/sw.js', '/manifest.webmanifest', '/brand-mark.svg']) {
      const response = await fetch(service.base + target);
      expect(response.headers.get('content-security-policy'), target).toBeNull();
      await response.arrayBuffer();
    }
  });

  it('answers 304 to a matching If-None-Match, and changes tags when files change', async () => {
    const tagOf = async (target: string, headers: Record<string, string> = {}) => {
      const response = await fetch(service.base + target, { headers });
      await response.arrayBuffer();
      return { status: response.status, etag: response.headers.get('etag') ?? '', cache: response.headers.get('cache-control') };
    };
    const worker = await tagOf('/sw.js');
    const notModified = await tagOf('/sw.js', { 'if-none-match': worker.etag });
    expect(notModified).toEqual({ status: 304, etag: worker.etag, cache: 'no-cache' });
    expect((await tagOf('/sw.js', { 'if-none-match': `"nope", W/${worker.etag}` })).status).toBe(304);
    expect((await tagOf('/sw.js', { 'if-none-match': '*' })).status).toBe(304);
    expect((await tagOf('/sw.js', { 'if-none-match': '"nope"' })).status).toBe(200);

    const page = await tagOf('/app/');
    // a page always comes in full, with a nonce of its own
    expect((await tagOf('/app/', { 'if-none-match': page.etag })).status).toBe(200);

    writeFileSync(path.join(site, 'sw.js'), 'self.version = 2');
    const worker2 = await tagOf('/sw.js');
    expect(worker2.etag).not.toBe(worker.etag);
    expect((await tagOf('/sw.js', { 'if-none-match': worker.etag })).status).toBe(200);

    // The build check compares the tag of /app/: a new build of any script changes it...
    const page2 = await tagOf('/app/');
    expect(page2.etag).not.toBe(page.etag);
    writeFileSync(path.join(site, 'assets/lazy-c3.js'), 'export default 3');
    const page3 = await tagOf('/app/');
    expect(page3.etag).not.toBe(page2.etag);
    // ...and so does a change of the page itself; an unchanged build keeps it.
    appendFileSync(path.join(site, 'app/index.html'), '\n<!-- next build -->\n');
    const page4 = await tagOf('/app/');
    expect(page4.etag).not.toBe(page3.etag);
    expect((await tagOf('/app/')).etag).toBe(page4.etag);

    const policy = (await fetch(`${service.base}/app/`)).headers.get('content-security-policy') ?? '';
    expect(directive(policy, 'script-src')).toContain(sha256Source('export default 3'));
  });

  it('answers HEAD with the headers and length of GET and no body', async () => {
    for (const target of ['/assets/main-a1.js', '/login/', '/nowhere']) {
      const get = await fetch(service.base + target);
      const getBody = await get.text();
      const head = await rawRequest(service.port, `HEAD ${target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
      expect(head.status, target).toBe(get.status);
      expect(head.body, target).toBe('');
      expect(head.head, target).toMatch(new RegExp(`\\r\\ncontent-length: ${Buffer.byteLength(getBody)}\\r\\n`, 'i'));
      expect(head.head, target).toMatch(/\r\netag: "/i);
    }
    const page = await rawRequest(service.port, 'HEAD /login/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    expect(page.head).toMatch(/\r\ncontent-security-policy: default-src/i);
  });

  it('uses the port it was given for its origin: CORS of the API and invite links', async () => {
    const origin = `http://localhost:${service.port}`;
    expect(service.allowedOrigins).toContain(origin);
    expect(service.allowedOrigins.filter((o) => /:0$/.test(o))).toEqual([]);
    const api = `http://127.0.0.1:${service.apiPort}`;
    const preflight = await fetch(`${api}/v1/communities`, {
      method: 'OPTIONS',
      headers: { origin, 'access-control-request-method': 'POST', 'access-control-request-headers': 'authorization, content-type' },
    });
    expect(preflight.status).toBe(204);
    expect(preflight.headers.get('access-control-allow-origin')).toBe(origin);
    expect(preflight.headers.get('access-control-allow-credentials')).toBe('true');

    const client = new Client(api);
    const handle = uniqueHandle('web');
    expect((await client.post('/v1/auth/register', { handle, displayName: handle, password: 'correct horse battery' })).status).toBe(201);
    client.token = (await client.post('/v1/auth/login', { login: handle, password: 'correct horse battery' })).body.accessToken;
    const community = await client.post('/v1/communities', { name: 'Сайт' });
    const invite = await client.post(`/v1/communities/${community.body.id}/invites`, {});
    expect(invite.body.url).toMatch(new RegExp(`^${origin}/invite/\\?code=`));
  });

  it('refuses every other method with 405', async () => {
    for (const method of ['POST', 'PUT', 'DELETE', 'PATCH']) {
      const response = await fetch(`${service.base}/app/`, { method, body: method === 'DELETE' ? undefined : 'x' });
      expect(response.status, method).toBe(405);
      expect(response.headers.get('allow')).toBe('GET, HEAD');
      await response.arrayBuffer();
    }
  });

  it('never serves a file outside the directory, whatever the path', async () => {
    const targets = [
      '/../secret.txt',
      '/..%2fsecret.txt',
      '/%2e%2e/secret.txt',
      '/%2E%2E%2Fsecret.txt',
      '/assets/../../secret.txt',
      '/assets/..%2F..%2Fsecret.txt',
      '/leak.txt',
      '/parent/secret.txt',
      '/parent/out/../secret.txt',
      '//secret.txt',
      '/%2F..%2Fsecret.txt',
      '/secret.txt%00.js',
      '/%00',
      '/%zz',
      '/%',
      '/app/%E0%A4%A',
      `/${'a/'.repeat(3000)}`,
      '*',
      'http://127.0.0.1/../secret.txt',
      '/\\..\\secret.txt',
    ];
    for (const target of targets) {
      const answer = await rawGet(service.port, target);
      expect([400, 404], target).toContain(answer.status);
      expect(answer.body, target).not.toContain('TOP-SECRET');
    }
    // Still serving afterwards.
    expect((await fetch(`${service.base}/`)).status).toBe(200);
  });

  it('survives malformed and oversized requests', async () => {
    const hostile = [
      'GARBAGE\r\n\r\n',
      `GET /${'x'.repeat(70000)} HTTP/1.1\r\nHost: x\r\n\r\n`,
      `GET / HTTP/1.1\r\nHost: x\r\nX-Big: ${'y'.repeat(70000)}\r\n\r\n`,
      'POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n',
    ];
    for (const text of hostile) {
      const answer = await rawRequest(service.port, text);
      // a client error, or the connection cut while the request was still arriving
      expect(answer.status === 0 || (answer.status >= 400 && answer.status < 500), JSON.stringify(text.slice(0, 20))).toBe(true);
    }
    expect((await fetch(`${service.base}/app/`)).status).toBe(200);
  });
});

describe.skipIf(!existsSync(serviceBinary))('web listener start-up', () => {
  it('refuses to start without the directory to serve', async () => {
    const missing = path.join(tmpdir(), `ostrel-web-missing-${process.pid}`);
    await expect(startWithWeb(missing)).rejects.toThrow(/exited with 1[\s\S]*web directory/);
  });
});

describe.skipIf(!existsSync(serviceBinary) || !existsSync(path.join(builtInterface, 'login/index.html')))(
  'web listener on the built interface',
  () => {
    let service: WebService;
    beforeAll(async () => {
      service = await startWithWeb(builtInterface);
    });
    afterAll(async () => {
      await service?.stop();
    });

    it('lists the inline scripts of every page and every built script in the page policy', async () => {
      const pages = readdirSync(builtInterface, { recursive: true, encoding: 'utf8' }).filter((f) => f.endsWith('.html'));
      const scripts = readdirSync(builtInterface, { recursive: true, encoding: 'utf8' }).filter((f) => /\.m?js$/.test(f));
      expect(pages).toContain('login/index.html');
      for (const page of pages) {
        const response = await fetch(`${service.base}/${page}`);
        const html = await response.text();
        const listed = directive(response.headers.get('content-security-policy') ?? '', 'script-src');
        for (const hash of inlineScriptHashes(html)) expect(listed, page).toContain(hash);
        for (const script of scripts) expect(listed, script).toContain(sha256Source(readFileSync(path.join(builtInterface, script))));
      }
      const login = await (await fetch(`${service.base}/login/`)).text();
      expect(login).toContain('__ostrelFirstScript');
    });
  },
);
