// The HTTP core over real sockets: routing and errors, CORS, body limits,
// keep-alive, the development-only routes, data kept across a graceful stop.
import { readFileSync } from 'node:fs';
import { Socket } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { Client, signUp, startService, type Service } from './harness';

let service: Service;

beforeAll(async () => {
  service = await startService({ args: ['--allow-origin', 'http://extra.test:5173'] });
});
afterAll(async () => {
  await service?.stop();
});

function rawRequest(port: number, text: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const socket = new Socket();
    let answer = '';
    socket.setTimeout(10000, () => socket.destroy(new Error('timeout')));
    socket.on('data', (chunk) => (answer += chunk.toString()));
    socket.on('close', () => resolve(answer));
    socket.on('error', reject);
    socket.connect(port, '127.0.0.1', () => socket.end(text));
  });
}

describe('routing and errors', () => {
  it.each([
    ['GET', '/v1/nowhere', 404, 'NOT_FOUND'],
    ['DELETE', '/v1/me', 405, 'METHOD_NOT_ALLOWED'],
    ['GET', '/v1/friends/%zz', 404, 'NOT_FOUND'],
    ['GET', '/dev/mail', 400, 'VALIDATION_ERROR'],
  ])('%s %s answers %i with a JSON error', async (method, path, status, code) => {
    const answer = await new Client(service.base).request(method, path);
    expect(answer.status).toBe(status);
    expect(answer.body).toEqual({ message: expect.any(String), code });
    expect(answer.headers.get('content-type')).toMatch(/application\/json/);
  });

  it.each([
    ['broken JSON', '{"login": ', 400, 'INVALID_JSON'],
    ['a JSON array', '[1,2]', 400, 'VALIDATION_ERROR'],
    ['deep nesting', '['.repeat(5000) + ']'.repeat(5000), 400, 'INVALID_JSON'],
    ['invalid UTF-8', Buffer.from([0x7b, 0x22, 0xff, 0x22, 0x3a, 0x31, 0x7d]), 400, 'INVALID_JSON'],
  ])('refuses %s with 400', async (_name, body, status, code) => {
    const response = await fetch(`${service.base}/v1/auth/login`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body,
    });
    expect(response.status).toBe(status);
    expect(((await response.json()) as { code: string }).code).toBe(code);
  });

  it('refuses a body over 1 MiB with 413, delivered even while the client still sends, and keeps serving', async () => {
    // The refusal comes before the body is read; the client must still get it
    // rather than a reset connection, however much it has left to send.
    for (const mebibytes of [2, 2, 2, 24, 24]) {
      const response = await fetch(`${service.base}/v1/auth/register`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ handle: 'x'.repeat(mebibytes * 1024 * 1024) }),
      });
      expect(response.status).toBe(413);
      expect(await response.json()).toMatchObject({ code: 'PAYLOAD_TOO_LARGE' });
    }
    expect((await fetch(`${service.base}/v1/health`)).status).toBe(200);
  });

  it('answers a malformed request line with 400 and closes', async () => {
    const answer = await rawRequest(service.port, 'NOT HTTP AT ALL\r\n\r\n');
    expect(answer).toMatch(/^HTTP\/1\.1 400/);
  });

  it('keeps the connection open between requests', async () => {
    const request = 'GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n';
    const answer = await rawRequest(
      service.port,
      request + request.replace('\r\n\r\n', '\r\nConnection: close\r\n\r\n'),
    );
    expect(answer.match(/HTTP\/1\.1 200/g)).toHaveLength(2);
  });
});

describe('CORS', () => {
  const webOrigin = () => {
    const listening = service.logs.find((l) => l.event === 'listening') as { allowedOrigins: string[] };
    return listening.allowedOrigins.find((o) => o.startsWith('http://localhost:'))!;
  };

  it('echoes allowed origins with credentials and never a wildcard', async () => {
    for (const origin of ['ostrel://app', webOrigin(), 'http://extra.test:5173']) {
      const response = await fetch(`${service.base}/v1/health`, { headers: { origin } });
      expect(response.headers.get('access-control-allow-origin')).toBe(origin);
      expect(response.headers.get('access-control-allow-credentials')).toBe('true');
    }
  });

  it('gives a foreign origin no CORS headers, also on errors and preflights', async () => {
    const origin = 'https://evil.example';
    for (const [method, path] of [
      ['GET', '/v1/health'],
      ['GET', '/v1/me'],
      ['OPTIONS', '/v1/me'],
    ] as const) {
      const response = await fetch(`${service.base}${path}`, {
        method,
        headers: { origin, 'access-control-request-method': 'PATCH' },
      });
      expect(response.headers.get('access-control-allow-origin')).toBeNull();
      expect(response.headers.get('access-control-allow-credentials')).toBeNull();
    }
  });

  it('answers the preflight of an allowed origin', async () => {
    const response = await fetch(`${service.base}/v1/me`, {
      method: 'OPTIONS',
      headers: {
        origin: 'ostrel://app',
        'access-control-request-method': 'PATCH',
        'access-control-request-headers': 'authorization, content-type',
      },
    });
    expect(response.status).toBe(204);
    expect(response.headers.get('access-control-allow-methods')).toContain('PATCH');
    expect(response.headers.get('access-control-allow-headers')).toContain('authorization');
    expect(response.headers.get('access-control-allow-origin')).toBe('ostrel://app');
  });
});

describe('development routes and lifecycle', () => {
  it('has no mailbox or clock without --dev', async () => {
    const plain = await startService({ dev: false });
    try {
      expect((await fetch(`${plain.base}/dev/mail?to=a@b.io`)).status).toBe(404);
      expect((await fetch(`${plain.base}/dev/clock`, { method: 'POST', body: '{}' })).status).toBe(404);
    } finally {
      await plain.stop();
    }
  });

  it('stops gracefully on SIGTERM and keeps its data and key for the next start', async () => {
    const first = await startService();
    const account = await signUp(first, { email: true });
    const key = readFileSync(`${first.dataDir}/service.key`, 'utf8');
    expect(await first.stop({ keepData: true })).toBe(0);
    expect(first.logs.some((l) => l.event === 'stopped')).toBe(true);
    // Secrets never reach the log.
    const logText = JSON.stringify(first.logs.filter((l) => l.event !== 'mail'));
    expect(logText).not.toContain(account.password);
    expect(logText).not.toContain(account.client.token!);

    const second = await startService({ dataDir: first.dataDir });
    try {
      expect(readFileSync(`${first.dataDir}/service.key`, 'utf8')).toBe(key);
      const client = new Client(second.base);
      client.cookies = account.client.cookies;
      const again = await client.post('/v1/auth/refresh');
      expect(again.status).toBe(200);
      expect(again.body.user.id).toBe(account.id);
    } finally {
      await second.stop();
    }
  });

  it('seeds the demo accounts once and prints them', async () => {
    const seeded = await startService({ args: ['--seed', 'demo', '--demo-password', 'demo-pass-1'] });
    try {
      const printed = seeded.logs.find((l) => l.event === 'demo accounts') as {
        accounts: Array<{ login: string; password: string; role: string }>;
      };
      expect(printed.accounts.some((a) => a.role === 'PLATFORM_ADMIN')).toBe(true);
      const admin = printed.accounts.find((a) => a.role === 'PLATFORM_ADMIN')!;
      const client = new Client(seeded.base);
      const login = await client.post('/v1/auth/login', { login: admin.login, password: 'demo-pass-1' });
      expect(login.status).toBe(200);
      expect(login.body.user.accountRole).toBe('PLATFORM_ADMIN');
      client.token = login.body.accessToken;
      expect((await client.get('/v1/friends')).body.length).toBeGreaterThan(0);
      expect((await client.get('/v1/friend-requests')).body.length).toBeGreaterThan(0);
    } finally {
      await seeded.stop();
    }
  });
});
