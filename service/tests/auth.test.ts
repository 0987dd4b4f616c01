// Accounts and sessions over real HTTP: registration and verification, the
// device challenge, refresh rotation, codes, reset, sessions, two-factor,
// e-mail change, profile, rate limits.
import { createHmac } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { Client, signUp, startService, uniqueHandle, type Service } from './harness';

let service: Service;

beforeAll(async () => {
  service = await startService();
});
afterAll(async () => {
  await service?.stop();
});

function base32Decode(text: string): Buffer {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = 0;
  let value = 0;
  const out: number[] = [];
  for (const char of text.replace(/=+$/, '')) {
    value = (value << 5) | alphabet.indexOf(char);
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

function totp(secret: string, unixMs: number): string {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(unixMs / 1000 / 30)));
  const digest = createHmac('sha1', base32Decode(secret)).update(counter).digest();
  const offset = digest[digest.length - 1]! & 0x0f;
  const binary = digest.readUInt32BE(offset) & 0x7fffffff;
  return String(binary % 1_000_000).padStart(6, '0');
}

describe('registration and sign-in', () => {
  it('registers, verifies the e-mail and confirms a new device with the mailed code', async () => {
    const handle = uniqueHandle('reg');
    const email = `${handle}@example.com`;
    const client = new Client(service.base);
    const registered = await client.post('/v1/auth/register', {
      email: `  ${email.toUpperCase()} `,
      handle: ` ${handle.toUpperCase()} `,
      displayName: ' Иван ',
      password: 'secret-password',
    });
    expect(registered.status).toBe(201);
    expect(registered.body).toEqual({ verificationRequired: true });

    const wrong = await client.post('/v1/auth/verify-email', { email, code: '000000' });
    const code = await service.lastCode(email);
    if (code !== '000000') expect(wrong.status).toBe(400);
    const verified = await client.post('/v1/auth/verify-email', { email, code });
    expect(verified.status).toBe(200);

    const login = await client.post('/v1/auth/login', { login: email, password: 'secret-password' });
    expect(login.status).toBe(200);
    expect(login.body.challengeId).toMatch(/^[0-9a-f-]{36}$/);
    expect(login.body.accessToken).toBeUndefined();

    const confirmed = await client.post('/v1/auth/login/device', {
      challengeId: login.body.challengeId,
      code: await service.lastCode(email),
    });
    expect(confirmed.status).toBe(200);
    expect(confirmed.body.user).toMatchObject({
      handle,
      displayName: 'Иван',
      email,
      emailVerified: true,
      accountRole: 'USER',
      presence: 'OFFLINE',
    });
    expect(confirmed.body.expiresIn).toBe(900);
    const setCookies = confirmed.headers.getSetCookie().join('\n');
    expect(setCookies).toMatch(/ostrel_refresh=[^;]+; Path=\/v1\/auth;.*HttpOnly; Secure; SameSite=None/);
    expect(setCookies).toMatch(/ostrel_device=/);

    // The device is remembered: the next sign-in needs no code.
    const again = await client.post('/v1/auth/login', { login: handle, password: 'secret-password' });
    expect(again.body.accessToken).toBeTypeOf('string');
    // A fresh browser is asked again.
    const stranger = await new Client(service.base).post('/v1/auth/login', {
      login: handle,
      password: 'secret-password',
    });
    expect(stranger.body.challengeId).toBeTypeOf('string');
  });

  it('signs in at once without a confirmed e-mail', async () => {
    const handle = uniqueHandle('plain');
    const client = new Client(service.base);
    const registered = await client.post('/v1/auth/register', {
      handle,
      displayName: 'Plain',
      password: 'secret-password',
    });
    expect(registered.body).toEqual({ verificationRequired: false });
    const login = await client.post('/v1/auth/login', { login: handle, password: 'secret-password' });
    expect(login.status).toBe(200);
    client.token = login.body.accessToken;
    const me = await client.get('/v1/me');
    expect(me.body).toMatchObject({ handle, email: null, emailVerified: false });
  });

  it.each([
    ['no body', undefined, ['handle', 'displayName', 'password']],
    ['bad user name', { handle: 'a-b', displayName: 'x', password: 'password1' }, ['handle']],
    ['short password', { handle: 'abc_def', displayName: 'x', password: 'short' }, ['password']],
    ['bad e-mail', { email: 'x@y', handle: 'abc_def', displayName: 'x', password: 'password1' }, ['email']],
    ['unknown field', { handle: 'abc_def', displayName: 'x', password: 'password1', admin: true }, ['admin']],
  ])('refuses a registration with %s', async (_name, body, fields) => {
    const answer = await new Client(service.base).request('POST', '/v1/auth/register', body ?? {});
    expect(answer.status).toBe(400);
    expect(answer.body.code).toBe('VALIDATION_ERROR');
    expect(answer.body.message).toBe(answer.body.issues[0].message);
    expect(new Set(answer.body.issues.map((i: { path: string }) => i.path.split('.')[0]))).toEqual(
      new Set(fields),
    );
  });

  it('refuses a taken user name; a taken e-mail address is not revealed', async () => {
    const account = await signUp(service, { email: true });
    const client = new Client(service.base);
    const sameHandle = await client.post('/v1/auth/register', {
      handle: account.handle.toUpperCase(),
      displayName: 'x',
      password: 'password1',
    });
    expect(sameHandle.status).toBe(409);
    const sameEmail = await client.post('/v1/auth/register', {
      email: account.email,
      handle: uniqueHandle(),
      displayName: 'x',
      password: 'password1',
    });
    expect(sameEmail.status).toBe(201);
    expect((await client.post('/v1/auth/login', { login: account.email, password: 'password1' })).status).toBe(401);
  });

  it('answers wrong credentials with 401 and the same message for unknown accounts', async () => {
    const account = await signUp(service);
    const client = new Client(service.base);
    const wrong = await client.post('/v1/auth/login', { login: account.handle, password: 'nope-nope' });
    const unknown = await client.post('/v1/auth/login', { login: 'nobody_here', password: 'nope-nope' });
    expect(wrong.status).toBe(401);
    expect(unknown.status).toBe(401);
    expect(wrong.body).toEqual(unknown.body);
  });
});

describe('codes', () => {
  it('allows five wrong codes, then refuses even the right one', async () => {
    const handle = uniqueHandle('att');
    const email = `${handle}@example.com`;
    const client = new Client(service.base);
    await client.post('/v1/auth/register', { email, handle, displayName: 'x', password: 'password1' });
    const code = await service.lastCode(email);
    const wrongCode = code === '111111' ? '222222' : '111111';
    const statuses: number[] = [];
    for (let i = 0; i < 5; i += 1) {
      statuses.push((await client.post('/v1/auth/verify-email', { email, code: wrongCode })).status);
    }
    expect(statuses).toEqual([400, 400, 400, 400, 429]);
    const right = await client.post('/v1/auth/verify-email', { email, code });
    expect(right.status).toBe(429);
    // A new code works.
    await client.post('/v1/auth/verify-email/resend', { email });
    const fresh = await client.post('/v1/auth/verify-email', { email, code: await service.lastCode(email) });
    expect(fresh.status).toBe(200);
  });

  it('lets a device code expire after 15 minutes and use it only once', async () => {
    const account = await signUp(service, { email: true });
    const browser = new Client(service.base);
    const first = await browser.post('/v1/auth/login', { login: account.handle, password: account.password });
    const code = await service.lastCode(account.email!);
    await service.advance(15 * 60 + 1);
    const late = await browser.post('/v1/auth/login/device', { challengeId: first.body.challengeId, code });
    expect(late.status).toBe(400);
    expect(late.body.code).toBe('CODE_EXPIRED');

    const second = await browser.post('/v1/auth/login', { login: account.handle, password: account.password });
    const secondCode = await service.lastCode(account.email!);
    const ok = await browser.post('/v1/auth/login/device', { challengeId: second.body.challengeId, code: secondCode });
    expect(ok.status).toBe(200);
    const replay = await new Client(service.base).post('/v1/auth/login/device', {
      challengeId: second.body.challengeId,
      code: secondCode,
    });
    expect(replay.status).toBe(400);
  });

  it('answers the resend and forgot requests alike for unknown addresses', async () => {
    const client = new Client(service.base);
    const known = await signUp(service, { email: true });
    for (const path of ['/v1/auth/verify-email/resend', '/v1/auth/password/forgot']) {
      const a = await client.post(path, { email: known.email });
      const b = await client.post(path, { email: `${uniqueHandle('ghost')}@example.com` });
      expect(a.status).toBe(b.status);
      expect(a.body).toEqual(b.body);
    }
  });
});

describe('sessions', () => {
  it('rotates the refresh cookie and ends the session when an old one comes back', async () => {
    const account = await signUp(service);
    const { client } = account;
    const stolen = new Client(service.base);
    stolen.cookies = new Map(client.cookies);

    const refreshed = await client.post('/v1/auth/refresh');
    expect(refreshed.status).toBe(200);
    expect(refreshed.body.accessToken).toBeTypeOf('string');
    expect(refreshed.body.user.id).toBe(account.id);
    expect(client.cookies.get('ostrel_refresh')).not.toBe(stolen.cookies.get('ostrel_refresh'));

    // Past the few seconds in which a repeated renewal is still answered.
    await service.advance(11);
    const reuse = await stolen.post('/v1/auth/refresh');
    expect(reuse.status).toBe(401);
    // The whole session is over, also for the rightful holder.
    expect((await client.post('/v1/auth/refresh')).status).toBe(401);
    client.token = refreshed.body.accessToken;
    expect((await client.get('/v1/me')).status).toBe(401);
  });

  it('expires access tokens after their lifetime while the refresh cookie still works', async () => {
    const { client } = await signUp(service);
    expect((await client.get('/v1/me')).status).toBe(200);
    await service.advance(901);
    expect((await client.get('/v1/me')).status).toBe(401);
    const refreshed = await client.post('/v1/auth/refresh');
    expect(refreshed.status).toBe(200);
    client.token = refreshed.body.accessToken;
    expect((await client.get('/v1/me')).status).toBe(200);
  });

  it('signs out: the cookie is cleared and both credentials stop working', async () => {
    const { client } = await signUp(service);
    const cookie = client.cookies.get('ostrel_refresh');
    const out = await client.post('/v1/auth/logout');
    expect(out.status).toBe(204);
    expect(client.cookies.has('ostrel_refresh')).toBe(false);
    expect((await client.get('/v1/me')).status).toBe(401);
    client.cookies.set('ostrel_refresh', cookie!);
    expect((await client.post('/v1/auth/refresh')).status).toBe(401);
  });

  it('lists the sessions of the account and ends one, but not another account’s', async () => {
    const account = await signUp(service);
    const second = new Client(service.base, 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)');
    const login = await second.post('/v1/auth/login', { login: account.handle, password: account.password });
    second.token = login.body.accessToken;
    const list = await account.client.get('/v1/auth/sessions');
    expect(list.body).toHaveLength(2);
    expect(list.body.map((s: { userAgent: string }) => s.userAgent)).toContain(
      'Mozilla/5.0 (Windows NT 10.0; Win64; x64)',
    );
    for (const s of list.body) expect(s.lastSeenAt).toMatch(/Z$/);
    const other = list.body.find((s: { current: boolean }) => !s.current);

    const intruder = await signUp(service);
    expect((await intruder.client.delete(`/v1/auth/sessions/${other.id}`)).status).toBe(404);
    expect((await account.client.delete(`/v1/auth/sessions/${other.id}`)).status).toBe(204);
    expect((await second.get('/v1/me')).status).toBe(401);
    expect((await account.client.get('/v1/auth/sessions')).body).toHaveLength(1);
  });

  it('resets the password with a single-use link and ends every session', async () => {
    const account = await signUp(service, { email: true });
    const client = new Client(service.base);
    expect((await client.post('/v1/auth/password/forgot', { email: account.email })).status).toBe(202);
    const mail = (await service.mail(account.email!)).at(-1)!;
    expect(mail.data.url).toContain('/reset-password/?token=');
    const token = mail.data.token!;

    const short = await client.post('/v1/auth/password/reset', { token, password: 'short' });
    expect(short.status).toBe(400);
    const reset = await client.post('/v1/auth/password/reset', { token, password: 'brand-new-password' });
    expect(reset.status).toBe(200);
    expect((await account.client.get('/v1/me')).status).toBe(401);
    expect((await account.client.post('/v1/auth/refresh')).status).toBe(401);
    const again = await client.post('/v1/auth/password/reset', { token, password: 'another-password' });
    expect(again.status).toBe(400);
    const login = await account.client.post('/v1/auth/login', {
      login: account.handle,
      password: 'brand-new-password',
    });
    expect(login.status).toBe(200);
  });
});

describe('two-factor protection', () => {
  it('is confirmed with an app code and then asked at sign-in, one step either way', async () => {
    const account = await signUp(service);
    const setup = await account.client.post('/v1/auth/2fa/setup');
    expect(setup.status).toBe(200);
    const secret: string = setup.body.secret;
    expect(secret).toMatch(/^[A-Z2-7]{32}$/);

    const bad = await account.client.post('/v1/auth/2fa/confirm', { code: '12345' });
    expect(bad.status).toBe(400);
    let now = await service.now();
    const confirm = await account.client.post('/v1/auth/2fa/confirm', { code: totp(secret, now) });
    expect(confirm.status).toBe(200);

    const client = new Client(service.base);
    const credentials = { login: account.handle, password: account.password };
    const asked = await client.post('/v1/auth/login', credentials);
    expect(asked.status).toBe(401);
    expect(asked.body.code).toBe('TWO_FACTOR_REQUIRED');

    // Move on so that the confirmation's step is in the past, then test the window.
    await service.advance(120);
    now = await service.now();
    const tooLate = await client.post('/v1/auth/login', { ...credentials, totpCode: totp(secret, now - 90_000) });
    expect(tooLate.status).toBe(401);
    const tooEarly = await client.post('/v1/auth/login', { ...credentials, totpCode: totp(secret, now + 90_000) });
    expect(tooEarly.status).toBe(401);
    const previousStep = totp(secret, now - 30_000);
    const ok = await client.post('/v1/auth/login', { ...credentials, totpCode: previousStep });
    expect(ok.status).toBe(200);
    expect(ok.body.accessToken).toBeTypeOf('string');
    // The same code is not taken twice.
    const replay = await new Client(service.base).post('/v1/auth/login', { ...credentials, totpCode: previousStep });
    expect(replay.status).toBe(401);
  });

  it('replaces an enabled secret only with the password or a current code', async () => {
    const account = await signUp(service);
    const secret = (await account.client.post('/v1/auth/2fa/setup')).body.secret as string;
    expect((await account.client.post('/v1/auth/2fa/confirm', { code: totp(secret, await service.now()) })).status).toBe(200);
    await service.advance(60);

    for (const body of [{}, { password: 'not-the-password' }, { totpCode: '000000' }]) {
      const refused = await account.client.post('/v1/auth/2fa/setup', body);
      expect(refused.status, JSON.stringify(body)).toBe(403);
      expect(refused.body.code).toBe('REAUTHENTICATION_REQUIRED');
    }
    expect((await account.client.post('/v1/auth/2fa/setup', { password: account.password })).status).toBe(200);
    expect((await account.client.post('/v1/auth/2fa/setup', { totpCode: totp(secret, await service.now()) })).status).toBe(200);
  });
});

describe('profile and e-mail', () => {
  it('updates the profile and answers the updated user', async () => {
    const { client, handle } = await signUp(service);
    const answer = await client.patch('/v1/me', {
      displayName: '  Новое имя ',
      bio: 'О себе',
      statusText: null,
    });
    expect(answer.status).toBe(200);
    expect(answer.body).toMatchObject({
      handle,
      displayName: 'Новое имя',
      bio: 'О себе',
      statusText: null,
    });
    const cleared = await client.patch('/v1/me', { avatarAssetId: null });
    expect(cleared.body.avatarAssetId).toBeNull();
    const invalid = await client.patch('/v1/me', { displayName: '   ', handle: 'x' });
    expect(invalid.status).toBe(400);
    expect(invalid.body.issues.map((i: { path: string }) => i.path).sort()).toEqual(['displayName', 'handle']);
  });

  it('adds an e-mail address with a code and refuses one confirmed by another account', async () => {
    const owner = await signUp(service, { email: true });
    const { client } = await signUp(service);
    const taken = await client.post('/v1/auth/email/request', { email: owner.email });
    expect(taken.status).toBe(409);
    const email = `${uniqueHandle('new')}@example.com`;
    expect((await client.post('/v1/auth/email/request', { email })).status).toBe(202);
    const wrong = await client.post('/v1/auth/email/confirm', { email, code: 'abcdef' });
    expect(wrong.status).toBe(400);
    expect(wrong.body.message).toBe('Enter the six-digit code');
    const confirmed = await client.post('/v1/auth/email/confirm', { email, code: await service.lastCode(email) });
    expect(confirmed.status).toBe(200);
    expect(confirmed.body).toMatchObject({ email, emailVerified: true });
  });

  it('replaces a confirmed address only with the password, and tells the old one', async () => {
    const account = await signUp(service, { email: true });
    const email = `${uniqueHandle('next')}@example.com`;
    for (const extra of [{}, { password: 'not-the-password' }]) {
      const refused = await account.client.post('/v1/auth/email/request', { email, ...extra });
      expect(refused.status).toBe(403);
      expect(refused.body.code).toBe('REAUTHENTICATION_REQUIRED');
    }
    expect(await service.mail(email)).toEqual([]);
    expect((await account.client.post('/v1/auth/email/request', { email, password: account.password })).status).toBe(202);
    const before = (await service.mail(account.email!)).length;
    const confirmed = await account.client.post('/v1/auth/email/confirm', { email, code: await service.lastCode(email) });
    expect(confirmed.status).toBe(200);
    const told = await service.mail(account.email!);
    expect(told).toHaveLength(before + 1);
    expect(told.at(-1)!.text).toContain(account.handle);
  });
});

describe('guards', () => {
  it.each([
    ['GET', '/v1/me'],
    ['PATCH', '/v1/me'],
    ['GET', '/v1/auth/sessions'],
    ['DELETE', '/v1/auth/sessions/6f1c1f1e-4b8b-4b9a-9f3a-2b1e6e1a0c11'],
    ['POST', '/v1/auth/2fa/setup'],
    ['POST', '/v1/auth/2fa/confirm'],
    ['POST', '/v1/auth/email/request'],
    ['POST', '/v1/auth/email/confirm'],
    ['GET', '/v1/users/search?q=ab'],
    ['GET', '/v1/friends'],
    ['DELETE', '/v1/friends/6f1c1f1e-4b8b-4b9a-9f3a-2b1e6e1a0c11'],
    ['GET', '/v1/friend-requests'],
    ['POST', '/v1/friend-requests/6f1c1f1e-4b8b-4b9a-9f3a-2b1e6e1a0c11'],
    ['PATCH', '/v1/friend-requests/6f1c1f1e-4b8b-4b9a-9f3a-2b1e6e1a0c11'],
  ])('%s %s needs a valid access token', async (method, path) => {
    const client = new Client(service.base);
    for (const token of [undefined, 'forged-token']) {
      client.token = token;
      const answer = await client.request(method, path, method === 'GET' ? undefined : {});
      expect(answer.status).toBe(401);
      expect(answer.body).toMatchObject({ code: 'UNAUTHORIZED', message: expect.any(String) });
    }
  });

  it('limits sign-in attempts per account with 429 and a message', async () => {
    const account = await signUp(service);
    const client = new Client(service.base);
    const statuses: number[] = [];
    // The sign-in of signUp counts too: ten attempts in all, whatever their outcome.
    for (let i = 0; i < 9; i += 1) {
      statuses.push((await client.post('/v1/auth/login', { login: account.handle, password: 'wrong-one' })).status);
    }
    expect(statuses.every((s) => s === 401)).toBe(true);
    const limited = await client.post('/v1/auth/login', { login: account.handle, password: account.password });
    expect(limited.status).toBe(429);
    expect(limited.body.message).toMatch(/Too many/);
    await service.advance(16 * 60);
    expect((await client.post('/v1/auth/login', { login: account.handle, password: account.password })).status).toBe(200);
  });
});
