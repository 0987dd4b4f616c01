// The account settings pane in Debian's Chromium against the real service:
// a new name seen by another person, an avatar in the member panel, two-factor
// protection through to the next sign-in, an e-mail added with the code from
// the development mailbox, another device's session ended, the audio devices.
import { existsSync } from 'node:fs';
import { chromium, type Browser, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { seriousViolations } from './axe';
import { PASSWORD, accountViaApi, signIn, tokenViaApi, uniqueUser, type TestUser } from './flows';
import {
  CHROMIUM_FLAGS,
  codeOf,
  latestMail,
  png,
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
const WINDOWS_AGENT = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36';

async function signedInPage(user: TestUser, options: { userAgent?: string; browser?: Browser } = {}): Promise<Page> {
  const context = options.browser
    ? await options.browser.newContext({ locale: 'ru-RU' })
    : null;
  const page = context
    ? await context.newPage()
    : await rig.newPage({ viewport: { width: 1280, height: 900 }, ...(options.userAgent ? { userAgent: options.userAgent } : {}) });
  await page.goto(web('/login/'));
  await signIn(page, service, user);
  await page.getByRole('navigation', { name: 'Сообщества' }).waitFor();
  return page;
}

async function openSettings(page: Page) {
  await page.goto(web('/app/?mode=settings'));
  await page.getByRole('heading', { name: 'Настройки', level: 1 }).waitFor();
}

describe.skipIf(!haveService)('account settings in Chromium', () => {
  beforeAll(async () => {
    rig = await startBrowserRig();
    service = rig.service;
  });

  afterAll(() => rig?.close());

  it('a new name reaches the other person\'s timeline and the avatar shows in the member panel', async () => {
    const [walker, reader] = await Promise.all([accountViaApi(service), accountViaApi(service)]);
    const token = await tokenViaApi(service, walker);
    const made = await serviceCall<{ id: string; channels: { id: string; kind: string }[] }>(service, 'POST', '/v1/communities', {
      token,
      body: { name: 'Тропа' },
    });
    const communityId = made.body.id;
    const channelId = made.body.channels.find((channel) => channel.kind === 'TEXT')!.id;
    await serviceCall(service, 'POST', `/v1/communities/${communityId}/members/by-username`, { token, body: { username: reader.handle } });
    const posted = await serviceCall(service, 'POST', `/v1/channels/${channelId}/messages`, {
      token,
      body: { content: 'Выходим на рассвете', clientId: crypto.randomUUID() },
    });
    expect(posted.status).toBe(201);

    const page = await signedInPage(walker);
    await openSettings(page);
    expect(await seriousViolations(page)).toEqual([]);
    await page.getByRole('button', { name: 'Изменить ник' }).click();
    const field = page.getByRole('textbox', { name: 'Новый ник' });
    await field.fill('Ранний путник');
    await field.press('Enter');
    await page.getByRole('status').getByText('Ник обновлён').waitFor();

    const avatar = page.getByLabel('Загрузить аватар');
    await avatar.setInputFiles({ name: 'лицо.png', mimeType: 'image/png', buffer: png(24, 24, () => [0x30, 0xa0, 0x90]) });
    await page.getByText('Аватар обновлён').waitFor();
    expect(await page.getByRole('button', { name: 'Удалить' }).isEnabled()).toBe(true);

    const readerPage = await signedInPage(reader);
    await readerPage.goto(web(`/app/?communityId=${communityId}&channelId=${channelId}&mode=chat`));
    const timeline = readerPage.getByText('Выходим на рассвете');
    await timeline.waitFor();
    await readerPage.getByText('Ранний путник').first().waitFor();
    const panel = readerPage.getByRole('complementary', { name: 'Участники' });
    const stamp = panel.getByRole('img', { name: 'Аватар Ранний путник' });
    await expect.poll(() => stamp.locator('img').evaluate((img: HTMLImageElement) => img.naturalWidth).catch(() => 0)).toBe(24);
  });

  it('two-factor protection is asked for at the next sign-in; another device\'s session ends at its next load', async () => {
    const user = await accountViaApi(service);
    const page = await signedInPage(user);
    const other = await signedInPage(user, { userAgent: WINDOWS_AGENT });

    await openSettings(page);
    await page.getByRole('button', { name: 'Настроить TOTP' }).click();
    const secret = (await page.locator('code').textContent())!.trim();
    expect(secret).toMatch(/^[A-Z2-7]+=*$/);
    await page.getByPlaceholder('000000').fill(totp(secret));
    await page.getByRole('button', { name: 'Подтвердить', exact: true }).click();
    await page.getByText('Двухфакторная защита включена').waitFor();

    // the other device's session, told apart by its user agent
    const sessions = page.getByRole('region', { name: 'Активные сессии' });
    const windowsRow = sessions.getByRole('listitem').filter({ hasText: 'Windows' });
    await windowsRow.waitFor();
    await windowsRow.getByRole('button', { name: 'Завершить' }).click();
    await windowsRow.waitFor({ state: 'detached' });
    // the ended device keeps its screen until its next document load, whose session restore is refused
    await other.reload();
    await other.waitForURL((url) => url.pathname.startsWith('/login'));

    // sign out here; signing in again needs the app code
    await page.getByRole('button', { name: 'Выйти на этом устройстве' }).click();
    await page.waitForURL((url) => url.pathname.startsWith('/login'));
    // a code is taken once: the next window's code, which the service allows for clock drift
    await signIn(page, service, user, () => totp(secret, Date.now() + 30_000));
    await page.getByRole('navigation', { name: 'Сообщества' }).waitFor();
  });

  it('adds an e-mail with the code from the mailbox', async () => {
    const user = uniqueUser();
    const registered = await serviceCall(service, 'POST', '/v1/auth/register', {
      body: { handle: user.handle, displayName: user.displayName, password: PASSWORD },
    });
    expect(registered.status, JSON.stringify(registered.body)).toBeLessThan(300);
    const page = await signedInPage(user);
    await openSettings(page);
    const card = page.getByRole('region', { name: 'Email' });
    await card.getByRole('textbox', { name: 'Email' }).fill(user.email);
    await card.getByRole('button', { name: 'Отправить код' }).click();
    // The code is mailed once the request is answered: wait for the mail, not a moment.
    await expect.poll(() => latestMail(service, user.email), { timeout: 15000 }).toBeTruthy();
    await card.getByLabel('Код из письма').fill(codeOf(await latestMail(service, user.email)));
    await card.getByRole('button', { name: 'Подтвердить email' }).click();
    await card.getByText('Подтверждён', { exact: true }).waitFor();
    await card.getByText(user.email).waitFor();
    expect(await seriousViolations(page)).toEqual([]);
  });

  it('lists the fake audio devices of the browser', async () => {
    const browser = await chromium.launch({
      executablePath: process.env.OSTREL_CHROMIUM ?? '/usr/bin/chromium',
      headless: true,
      args: [
        '--headless',
        ...CHROMIUM_FLAGS,
        '--use-fake-device-for-media-stream',
        '--use-fake-ui-for-media-stream',
        `--proxy-server=http://127.0.0.1:${rig.proxy.port}`,
        '--proxy-bypass-list=<-loopback>',
      ],
    });
    try {
      const user = await accountViaApi(service);
      const page = await signedInPage(user, { browser });
      await openSettings(page);
      const microphone = page.getByRole('combobox', { name: 'Микрофон' });
      await expect.poll(async () => (await microphone.locator('option').allTextContents()).length).toBeGreaterThan(1);
      const labels = await microphone.locator('option').allTextContents();
      expect(labels[0]).toBe('Системный');
      const output = await page.getByRole('combobox', { name: 'Устройство вывода' }).locator('option').allTextContents();
      expect(output[0]).toBe('Системное');
      await microphone.selectOption({ index: 1 });
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('ostrel:media-preferences') ?? '{}'));
      expect(stored.inputDeviceId).not.toBe('default');
      await page.getByRole('button', { name: 'PTT · Space' }).click();
      await expect.poll(() => page.evaluate(() => JSON.parse(localStorage.getItem('ostrel:media-preferences')!).inputMode)).toBe('ptt');
    } finally {
      await browser.close();
    }
  });
});
