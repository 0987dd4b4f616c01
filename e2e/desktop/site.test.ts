// The landing page inside the real desktop host: at the root, and as the
// answer to any address the host has no packaged file for (the installer's
// address among them).
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { DesktopSession } from './harness.ts';

const session = new DesktopSession();
let browser: Browser;
let page: Page;

beforeAll(async () => {
  await session.start();
  ({ browser, page } = await session.connect());
});

afterAll(async () => {
  await browser?.close().catch(() => undefined);
  await session.stop();
});

describe('site pages in the desktop host', () => {
  it.each(['/index.html', '/', '/downloads/Ostrel-Windows-x64-Setup.exe', '/no/such/page/'])(
    '%s shows the landing page',
    async (path) => {
      await page.goto(`ostrel://app${path}`, { waitUntil: 'load' });
      await page.getByText('Связь по вашему маршруту').waitFor();
      expect(await page.getByRole('heading', { level: 1 }).textContent()).toBe('Соберите людей.Сохраните ритм.');
      expect(await page.getByRole('link', { name: 'Войти', exact: true }).getAttribute('href')).toBe('/login/');
      expect(await page.title()).toBe('Ostrel');
    },
  );

  it('still shows the not-found page at its own address', async () => {
    await page.goto('ostrel://app/not-found/index.html', { waitUntil: 'load' });
    await page.getByRole('heading', { name: 'Страница не найдена' }).waitFor();
  });

  it('moves from the landing page to sign-in in the same document', async () => {
    await page.goto('ostrel://app/index.html', { waitUntil: 'load' });
    await page.getByRole('link', { name: 'Войти', exact: true }).click();
    await page.getByLabel('Логин или email', { exact: true }).waitFor();
    expect(new URL(page.url()).pathname).toBe('/login/');
  });
});
