// Sessions, cookies and sign-in under attack over real HTTP: renewals racing
// each other, cross-site requests carrying the cookies, guessing and mail
// flooding, planted device tokens, and the development endpoints.
import { request as httpRequest } from 'node:http';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { Client, signUp, startService, uniqueHandle, type Service } from './harness';

let service: Service;
function ownService() {
  beforeAll(async () => {
    service = await startService();
  });
  afterAll(async () => {
    await service?.stop();
  });
}

describe('refresh token reuse', () => {
  ownService();

  it('answers the token just replaced with a pair of the same session for a few seconds', async () => {
    const account = await signUp(service);
    const second = new Client(service.base);
    second.cookies = new Map(account.client.cookies);

    const first = await account.client.post('/v1/auth/refresh');
    expect(first.status).toBe(200);
    await service.advance(3);
    // Another window renewing with the same cookie, or a repeat of a lost answer.
    const late = await second.post('/v1/auth/refresh');
    expect(late.status).toBe(200);
    expect(late.body.user.id).toBe(account.id);
    expect(second.cookies.get('ostrel_refresh')).not.toBe(account.client.cookies.get('ostrel_refresh'));

    for (const [client, answer] of [[account.client, first], [second, late]] as const) {
      client.token = answer.body.accessToken;
      expect((await client.get('/v1/me')).status).toBe(200);
    }
    const sessions = (await account.client.get('/v1/auth/sessions')).body;
    expect(sessions).toHaveLength(1);
    // Both chains go on renewing.
    expect((await account.client.post('/v1/auth/refresh')).status).toBe(200);
    expect((await second.post('/v1/auth/refresh')).status).toBe(200);
  });

  it('still ends the session when a replaced token comes back after the grace period', async () => {
    const account = await signUp(service);
    const stolen = new Client(service.base);
    stolen.cookies = new Map(account.client.cookies);
    const refreshed = await account.client.post('/v1/auth/refresh');
    expect(refreshed.status).toBe(200);
    await service.advance(11);
    expect((await stolen.post('/v1/auth/refresh')).status).toBe(401);
    expect((await account.client.post('/v1/auth/refresh')).status).toBe(401);
    account.client.token = refreshed.body.accessToken;
    expect((await account.client.get('/v1/me')).status).toBe(401);
  });
});

describe('cookie requests from other sites', () => {
  ownService();

  const evil = 'https://evil.example';
  it.each([
    ['a text/plain form', { 'content-type': 'text/plain' }, 415],
    ['an url-encoded form', { 'content-type': 'application/x-www-form-urlencoded' }, 415],
    ['JSON from a foreign page', { 'content-type': 'application/json', origin: evil }, 403],
    ['JSON from an opaque origin', { 'content-type': 'application/json', origin: 'null' }, 403],
    ['a no-CORS fetch without a body', { origin: evil }, 403],
    ['a cross-site request without an origin', { 'content-type': 'application/json', 'sec-fetch-site': 'cross-site' }, 403],
  ])('refuses %s on every cookie endpoint', async (_, headers: Record<string, string>, status) => {
    const victim = await signUp(service);
    const attacker = await signUp(service);
    const cookies = new Map(victim.client.cookies);
    const paths: [string, unknown][] = [
      ['/v1/auth/login', { login: attacker.handle, password: attacker.password }],
      ['/v1/auth/login/device', { challengeId: crypto.randomUUID(), code: '123456' }],
      ['/v1/auth/refresh', {}],
      ['/v1/auth/logout', {}],
    ];
    for (const [path, body] of paths) {
      const browser = new Client(service.base);
      browser.cookies = new Map(cookies);
      const answer = await browser.request('POST', path, 'content-type' in headers ? JSON.stringify(body) : undefined, headers);
      expect(answer.status, path).toBe(status);
      expect(answer.body.code, path).toBe(status === 415 ? 'UNSUPPORTED_MEDIA_TYPE' : 'ORIGIN_NOT_ALLOWED');
      expect(answer.headers.getSetCookie(), path).toEqual([]);
    }
    // Nothing happened to the victim's session.
    const renewed = await victim.client.post('/v1/auth/refresh');
    expect(renewed.status).toBe(200);
  });

  it('accepts JSON from the allowed origins and from programs that name none', async () => {
    const account = await signUp(service);
    const allowed = service.logs.find((l) => l.event === 'listening')!.allowedOrigins as string[];
    for (const origin of allowed) {
      const answer = await account.client.request('POST', '/v1/auth/refresh', '{}', { origin, 'content-type': 'application/json; charset=utf-8' });
      expect(answer.status, origin).toBe(200);
    }
    // Sign-out from the page sends no body at all.
    const out = await account.client.request('POST', '/v1/auth/logout', undefined, { origin: allowed[0]! });
    expect(out.status).toBe(204);
  });
});

describe('sign-in limits', () => {
  ownService();

  it('counts correct passwords too, under the user name and the address alike', async () => {
    const account = await signUp(service, { email: true });
    const client = new Client(service.base);
    const statuses: number[] = [];
    for (let i = 0; i < 10; i += 1) {
      const login = i % 2 ? account.email! : account.handle;
      const password = i === 4 ? account.password : 'wrong-one';
      statuses.push((await client.post('/v1/auth/login', { login, password })).status);
    }
    // One sign-in of signUp and ten here: the eleventh attempt is over the limit.
    expect(statuses.filter((s) => s === 429)).toHaveLength(1);
    expect(statuses.at(-1)).toBe(429);
  });

  it('mails a bounded number of device codes however often the password is right', async () => {
    const account = await signUp(service, { email: true });
    const statuses: number[] = [];
    for (let i = 0; i < 6; i += 1) {
      const browser = new Client(service.base);
      statuses.push((await browser.post('/v1/auth/login', { login: account.handle, password: account.password })).status);
    }
    expect(statuses).toContain(429);
    // Registration and the first sign-in mailed two; five an hour in all.
    expect((await service.mail(account.email!)).length).toBeLessThanOrEqual(5);
  });
});

describe('registration and device trust', () => {
  ownService();

  it('answers a taken address like a new one and tells its owner', async () => {
    const owner = await signUp(service, { email: true });
    const before = (await service.mail(owner.email!)).length;
    const answer = await new Client(service.base).post('/v1/auth/register', {
      email: owner.email,
      handle: uniqueHandle(),
      displayName: 'Кто-то',
      password: 'password1',
    });
    expect(answer.status).toBe(201);
    expect(answer.body).toEqual({ verificationRequired: true });
    const mails = await service.mail(owner.email!);
    expect(mails).toHaveLength(before + 1);
    expect(mails.at(-1)!.data.code).toBeUndefined();
  });

  it('never adopts a device token the browser chose, and lets trust expire', async () => {
    const account = await signUp(service, { email: true });
    const browser = new Client(service.base);
    browser.cookies.set('ostrel_device', 'planted-by-someone');
    const challenge = await browser.post('/v1/auth/login', { login: account.handle, password: account.password });
    const confirmed = await browser.post('/v1/auth/login/device', {
      challengeId: challenge.body.challengeId,
      code: await service.lastCode(account.email!),
    });
    expect(confirmed.status).toBe(200);
    const issued = browser.cookies.get('ostrel_device');
    expect(issued).toBeDefined();
    expect(issued).not.toBe('planted-by-someone');

    const planter = new Client(service.base);
    planter.cookies.set('ostrel_device', 'planted-by-someone');
    expect((await planter.post('/v1/auth/login', { login: account.handle, password: account.password })).body.challengeId).toBeDefined();

    const trusted = new Client(service.base);
    trusted.cookies.set('ostrel_device', issued!);
    expect((await trusted.post('/v1/auth/login', { login: account.handle, password: account.password })).body.accessToken).toBeDefined();
    await service.advance(91 * 24 * 3600);
    expect((await trusted.post('/v1/auth/login', { login: account.handle, password: account.password })).body.challengeId).toBeDefined();
  });
});

describe('development endpoints', () => {
  ownService();

  /** A GET with the Host header as given (fetch does not let one set it). */
  function getWithHost(path: string, host: string): Promise<number> {
    return new Promise((resolve, reject) => {
      const req = httpRequest({ host: '127.0.0.1', port: service.port, path, headers: { host } }, (res) => {
        res.resume();
        resolve(res.statusCode!);
      });
      req.on('error', reject);
      req.end();
    });
  }

  it.each([
    ['127.0.0.1', 200],
    ['localhost', 200],
    ['[::1]', 200],
    ['rebound.evil.example', 403],
    ['localhost.evil.example', 403],
  ])('answers the mailbox and the clock to Host %s with %i', async (name, status) => {
    const host = `${name}:${service.port}`;
    expect(await getWithHost('/dev/mail?to=a@b.io', host)).toBe(status);
    expect(await getWithHost('/dev/clock', host)).toBe(status);
  });

  it('refuses a Host naming another port', async () => {
    expect(await getWithHost('/dev/clock', `localhost:${service.port + 1}`)).toBe(403);
    expect(await getWithHost('/dev/clock', 'localhost')).toBe(403);
  });
});
