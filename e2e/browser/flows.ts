// Account steps shared by the browser and desktop end-to-end tests.
import { expect } from 'vitest';
import type { Page } from 'playwright-core';
import { codeOf, latestMail, serviceCall, type RunningService } from './harness';

export const PASSWORD = 'route-password-42';
let counter = 0;

export interface TestUser {
  handle: string;
  email: string;
  displayName: string;
}

export function uniqueUser(): TestUser {
  counter += 1;
  const handle = `walker_${Date.now().toString(36)}_${counter}`;
  return { handle, email: `${handle}@example.com`, displayName: `Путник ${counter}` };
}

/** Registers and verifies an account through the API. */
export async function accountViaApi(service: RunningService, user = uniqueUser()): Promise<TestUser> {
  const registered = await serviceCall<{ verificationRequired?: boolean }>(service, 'POST', '/v1/auth/register', {
    body: { ...user, password: PASSWORD },
  });
  expect(registered.status, JSON.stringify(registered.body)).toBeLessThan(300);
  if (registered.body.verificationRequired) {
    const code = codeOf(await latestMail(service, user.email));
    const verified = await serviceCall(service, 'POST', '/v1/auth/verify-email', { body: { email: user.email, code } });
    expect(verified.status, JSON.stringify(verified.body)).toBeLessThan(300);
  }
  return user;
}

/** Signs in through the API (confirming the device by e-mail when asked); the access token. */
export async function tokenViaApi(service: RunningService, user: TestUser): Promise<string> {
  const login = await serviceCall<{ accessToken?: string; challengeId?: string }>(service, 'POST', '/v1/auth/login', {
    body: { login: user.handle, password: PASSWORD },
  });
  expect(login.status, JSON.stringify(login.body)).toBe(200);
  if (login.body.accessToken && !login.body.challengeId) return login.body.accessToken;
  const code = codeOf(await latestMail(service, user.email));
  const device = await serviceCall<{ accessToken: string }>(service, 'POST', '/v1/auth/login/device', {
    body: { challengeId: login.body.challengeId, code },
  });
  expect(device.status, JSON.stringify(device.body)).toBe(200);
  return device.body.accessToken;
}

/**
 * Fills the sign-in form and answers an e-mail device challenge when the
 * service asks; resolves to which way it went once the page left sign-in.
 */
export async function signIn(
  page: Page,
  service: RunningService,
  user: TestUser,
  appCode?: () => string,
): Promise<'device' | 'done'> {
  const leftSignIn = (url: URL) => !/^\/login(\/|\/index\.html)?$/.test(url.pathname);
  await page.getByLabel('Логин или email').fill(user.handle);
  await page.getByLabel('Пароль', { exact: true }).fill(PASSWORD);
  await page.getByRole('button', { name: 'Вход' }).click();
  if (appCode) {
    await page.getByLabel('Код приложения').waitFor();
    await page.getByLabel('Код приложения').fill(appCode());
    await page.getByRole('button', { name: 'Вход' }).click();
  }
  const device = page.getByLabel('Код из письма');
  const outcome = await Promise.race([
    device.waitFor().then(() => 'device' as const),
    page.waitForURL(leftSignIn).then(() => 'done' as const),
  ]);
  if (outcome === 'device') {
    await device.fill(codeOf(await latestMail(service, user.email)));
    await page.getByRole('button', { name: 'Подтвердить устройство' }).click();
    await page.waitForURL(leftSignIn);
  }
  return outcome;
}

/** Reloads the page and checks that the session came back: renewal and /v1/me answered for this user. */
export async function expectRestoredOnReload(page: Page, user: TestUser): Promise<void> {
  const refreshed = page.waitForResponse((r) => r.url().endsWith('/v1/auth/refresh'));
  const me = page.waitForResponse((r) => r.url().endsWith('/v1/me') && r.request().method() === 'GET');
  await page.reload();
  expect((await refreshed).status()).toBe(200);
  const answer = await me;
  expect(answer.status()).toBe(200);
  expect(((await answer.json()) as { handle: string }).handle).toBe(user.handle);
}
