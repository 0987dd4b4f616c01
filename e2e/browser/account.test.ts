// The account flows in Debian's Chromium against the real service: the
// interface as the service serves it, the service's own mailbox for codes.
import { existsSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { accountViaApi, expectRestoredOnReload, PASSWORD, signIn, tokenViaApi, uniqueUser } from './flows';
import {
  codeOf,
  latestMail,
  serviceBinary,
  serviceCall,
  startBrowserRig,
  webUrl as web,
  type BrowserRig,
  type RunningService,
} from './harness';
import { totp } from './totp';

let rig: BrowserRig;
let service: RunningService;

const haveService = existsSync(serviceBinary());

describe.skipIf(!haveService)('account flows in Chromium', () => {
  beforeAll(async () => {
    rig = await startBrowserRig();
    service = rig.service;
  });

  afterAll(() => rig?.close());

  it('registers, takes the code from the mailbox, verifies, signs in, and a reload of /app/ restores the session', async () => {
    const user = uniqueUser();
    const page = await rig.newPage();
    try {
      await page.goto(web('/register/'));
      await page.getByLabel('Email').fill(`  ${user.email.toUpperCase()} `);
      await page.getByLabel('Имя пользователя').fill(`@${user.handle}`);
      await page.getByLabel('Отображаемое имя').fill(user.displayName);
      await page.getByLabel('Пароль', { exact: false }).first().fill(PASSWORD);
      await page.getByRole('button', { name: 'Создать учётную запись' }).click();

      await page.waitForURL(/\/verify-email\//);
      expect(new URL(page.url()).searchParams.get('email')).toBe(user.email);
      await expect.poll(() => page.getByLabel('Email').inputValue(), { timeout: 20000 }).toBe(user.email);
      const code = codeOf(await latestMail(service, user.email));
      await page.getByLabel('Код из письма').fill(code);
      await page.getByRole('button', { name: 'Подтвердить email' }).click();
      await page.getByText('Email подтверждён', { exact: true }).first().waitFor();
      await page.getByRole('link', { name: 'Войти в Ostrel' }).click();

      await page.waitForURL(/\/login\//);
      await signIn(page, service, user);
      expect(new URL(page.url()).pathname).toBe('/app/');

      // a new document on /app/: the session comes back through the refresh cookie
      await expectRestoredOnReload(page, user);
    } finally {
      await page.context().close();
    }
  });

  it('signs in with the app code after two-factor setup through the API, and a new device gets the e-mail challenge', async () => {
    const user = await accountViaApi(service);
    const token = await tokenViaApi(service, user);
    const setup = await serviceCall<{ secret: string }>(service, 'POST', '/v1/auth/2fa/setup', { token, body: {} });
    expect(setup.status, JSON.stringify(setup.body)).toBeLessThan(300);
    const confirm = await serviceCall(service, 'POST', '/v1/auth/2fa/confirm', {
      token,
      body: { code: totp(setup.body.secret) },
    });
    expect(confirm.status, JSON.stringify(confirm.body)).toBeLessThan(300);

    const page = await rig.newPage();
    try {
      await page.goto(web('/login/'));
      // this browser has never signed in: after the app code comes the e-mail challenge
      // The service takes each time step's code once, and the confirmation used the
      // current one: sign in with the next step's code, inside the allowed drift.
      const outcome = await signIn(page, service, user, () => totp(setup.body.secret, Date.now() + 30_000));
      expect(outcome).toBe('device');
      expect(new URL(page.url()).pathname).toBe('/app/');
    } finally {
      await page.context().close();
    }
  });

  it('shows a wrong password as the service words it and keeps the typed login', async () => {
    const user = await accountViaApi(service);
    const page = await rig.newPage();
    try {
      await page.goto(web('/login/'));
      await page.getByLabel('Логин или email').fill(user.handle);
      await page.getByLabel('Пароль', { exact: true }).fill('not the password');
      await page.getByRole('button', { name: 'Вход' }).click();
      const alert = page.getByRole('alert');
      await alert.waitFor();
      expect((await alert.textContent())?.length).toBeGreaterThan(0);
      expect(await page.getByLabel('Логин или email').inputValue()).toBe(user.handle);
      expect(new URL(page.url()).pathname).toBe('/login/');
    } finally {
      await page.context().close();
    }
  });

  it('previews an invite, sends a visitor through sign-in with next, and joins', async (ctx) => {
    const owner = await accountViaApi(service);
    const ownerToken = await tokenViaApi(service, owner);
    const community = await serviceCall<{ id: string }>(service, 'POST', '/v1/communities', {
      token: ownerToken,
      body: { name: 'Северный клуб', description: 'Маршруты и встречи' },
    });
    if (community.status === 404) ctx.skip(); // invites are not in the service yet
    expect(community.status, JSON.stringify(community.body)).toBeLessThan(300);
    const invite = await serviceCall<{ url: string }>(service, 'POST', `/v1/communities/${community.body.id}/invites`, {
      token: ownerToken,
      body: {},
    });
    expect(invite.status, JSON.stringify(invite.body)).toBeLessThan(300);
    const code = new URL(invite.body.url).searchParams.get('code') ?? invite.body.url.split('/').filter(Boolean).at(-1)!;

    const guest = await accountViaApi(service);
    const page = await rig.newPage();
    try {
      await page.goto(web(`/invite/?code=${encodeURIComponent(code)}`));
      await page.getByRole('heading', { name: 'Северный клуб' }).waitFor();
      await page.getByText('Маршруты и встречи').waitFor();
      await page.getByRole('link', { name: 'Сначала создать аккаунт' }).waitFor();
      await page.getByRole('button', { name: 'Присоединиться' }).click();
      await page.waitForURL(/\/login\/\?next=/);
      await signIn(page, service, guest);
      await page.waitForURL(/\/invite\/\?code=/);
      expect(new URL(page.url()).searchParams.get('code')).toBe(code);
      const join = page.getByRole('button', { name: 'Присоединиться' });
      await expect.poll(() => join.isEnabled(), { timeout: 20000 }).toBe(true);
      await join.click();
      await page.waitForURL(/\/app\/\?communityId=/);
      expect(new URL(page.url()).searchParams.get('communityId')).toBe(community.body.id);
    } finally {
      await page.context().close();
    }
  });
});
