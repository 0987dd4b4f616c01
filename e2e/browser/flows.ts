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

/** The few page actions the sign-in steps need. */
interface Steps {
  fill(label: string, value: string): Promise<void>;
  click(button: string): Promise<void>;
  /** Resolves once a field with this label is on the page. */
  appear(label: string): Promise<void>;
}

function locatorSteps(page: Page): Steps {
  return {
    fill: (label, value) => page.getByLabel(label, { exact: true }).fill(value),
    click: (button) => page.getByRole('button', { name: button, exact: true }).click(),
    appear: (label) => page.getByLabel(label, { exact: true }).waitFor(),
  };
}

/**
 * The desktop host's engine (Chromium 102) lacks what playwright's locator
 * checks call, so there the steps work on the document directly, the way a
 * user's typing reaches React (the value setter, then an input event).
 */
function documentSteps(page: Page): Steps {
  // No string evaluation: the page's policy forbids it.
  return {
    async fill(label, value) {
      await page.evaluate(
        ([name, text]) => {
          const field = [...document.querySelectorAll('label')].find((l) => l.textContent?.trim() === name)?.control;
          if (!(field instanceof HTMLInputElement)) throw new Error(`no field ${name}`);
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(field, text);
          field.dispatchEvent(new Event('input', { bubbles: true }));
        },
        [label, value] as const,
      );
    },
    async click(button) {
      await page.evaluate((name) => {
        const target = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === name);
        if (!target) throw new Error(`no button ${name}`);
        target.click();
      }, button);
    },
    async appear(label) {
      await page.waitForFunction(
        (name) => [...document.querySelectorAll('label')].some((l) => l.textContent?.trim() === name && l.control),
        label,
        { polling: 100, timeout: 30000 },
      );
    },
  };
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
  { oldEngine = false }: { oldEngine?: boolean } = {},
): Promise<'device' | 'done'> {
  const steps = oldEngine ? documentSteps(page) : locatorSteps(page);
  const leftSignIn = (url: URL) => !/^\/login(\/|\/index\.html)?$/.test(url.pathname);
  await steps.appear('Логин или email');
  await steps.fill('Логин или email', user.handle);
  await steps.fill('Пароль', PASSWORD);
  await steps.click('Вход');
  if (appCode) {
    await steps.appear('Код приложения');
    await steps.fill('Код приложения', appCode());
    await steps.click('Вход');
  }
  const outcome = await Promise.race([
    steps.appear('Код из письма').then(() => 'device' as const),
    page.waitForURL(leftSignIn).then(() => 'done' as const),
  ]);
  if (outcome === 'device') {
    await steps.fill('Код из письма', codeOf(await latestMail(service, user.email)));
    await steps.click('Подтвердить устройство');
    await page.waitForURL(leftSignIn);
  }
  return outcome;
}

/**
 * Reloads the page and checks that the session came back: renewal and /v1/me
 * answered for this user. A restored sign-in page moves on as soon as it has
 * the user, and a response's body goes with its document, so /v1/me is held at
 * the response stage until its body has been read.
 */
export async function expectRestoredOnReload(page: Page, user: TestUser): Promise<void> {
  const session = await page.context().newCDPSession(page);
  const me = new Promise<{ status: number; text: string }>((done, fail) => {
    session.on('Fetch.requestPaused', (event) => {
      const { requestId } = event;
      if (event.request.method !== 'GET') {
        void session.send('Fetch.continueRequest', { requestId }).catch(() => undefined);
        return;
      }
      session
        .send('Fetch.getResponseBody', { requestId })
        .then(({ body, base64Encoded }) =>
          done({ status: event.responseStatusCode ?? 0, text: base64Encoded ? Buffer.from(body, 'base64').toString('utf8') : body }),
        )
        .catch(fail)
        .finally(() => void session.send('Fetch.continueRequest', { requestId }).catch(() => undefined));
    });
  });
  me.catch(() => undefined); // a failure is reported where it is awaited
  await session.send('Fetch.enable', { patterns: [{ urlPattern: '*/v1/me', requestStage: 'Response' }] });
  try {
    const refreshed = page.waitForResponse((r) => r.url().endsWith('/v1/auth/refresh'));
    await page.reload();
    expect((await refreshed).status()).toBe(200);
    const answer = await me;
    expect(answer.status).toBe(200);
    expect((JSON.parse(answer.text) as { handle: string }).handle).toBe(user.handle);
  } finally {
    await session.detach().catch(() => undefined);
  }
}
