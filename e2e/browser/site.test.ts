// The site pages in Chromium against the real service: the operators' screen
// working through a report another user filed, a member's refusal, the
// landing page's links, the Linux package download, and axe-core on all three.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, BrowserContextOptions, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { accountViaApi, PASSWORD, signIn, tokenViaApi, type TestUser } from './flows';
import {
  launchChromium,
  proxyRoutes,
  repoRoot,
  serviceBinary,
  serviceCall,
  startOriginProxy,
  startService,
  webUrl as web,
  type OriginProxy,
  type RunningService,
} from './harness';
import { existsSync } from 'node:fs';

const settings = JSON.parse(readFileSync(join(repoRoot, 'config/development.json'), 'utf8')) as { linuxPackage: string };
const PACKAGE_BYTES = Buffer.from('!<arch>\nthe Linux package of this test\n');
const OPERATOR: TestUser = { handle: 'alice', email: 'alice@example.invalid', displayName: 'Алиса Орлова' };
const LINUX_AGENT = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36';
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let dist: string;
let service: RunningService;
let proxy: OriginProxy;
let browser: Browser;
const contexts: Array<{ close(): Promise<void> }> = [];

async function newPage(options: BrowserContextOptions = {}): Promise<Page> {
  const context = await browser.newContext({ locale: 'ru-RU', ...options });
  contexts.push(context);
  return context.newPage();
}

/** Serious and critical findings of axe-core on the page as it is now. */
async function seriousViolations(page: Page): Promise<string[]> {
  await page.evaluate(axeSource);
  const results = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(): Promise<{ violations: Array<{ id: string; impact: string; nodes: Array<{ target: unknown }> }> }> } }).axe;
    return (await axe.run()).violations;
  });
  return results
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${JSON.stringify(v.nodes.map((n) => n.target))}`);
}

async function operatorToken(): Promise<string> {
  return tokenViaApi(service, OPERATOR);
}

describe.skipIf(!existsSync(serviceBinary()))('site pages in Chromium', () => {
  beforeAll(async () => {
    dist = mkdtempSync(join(tmpdir(), 'ostrel-e2e-dist-'));
    writeFileSync(join(dist, settings.linuxPackage), PACKAGE_BYTES);
    service = await startService(['--seed', 'demo', '--demo-password', PASSWORD, '--downloads', dist]);
    proxy = await startOriginProxy(proxyRoutes(service));
    browser = await launchChromium(proxy.port);
  });

  afterAll(async () => {
    for (const context of contexts) await context.close();
    await browser?.close();
    await proxy?.close();
    await service?.stop();
    rmSync(dist, { recursive: true, force: true });
  });

  it('lets the operator resolve a report another user filed, down to an empty queue', async () => {
    // The demo queue is cleared first, so the report of this test is the only one.
    const token = await operatorToken();
    const seeded = await serviceCall<Array<{ id: string }>>(service, 'GET', '/v1/admin/reports', { token });
    for (const report of seeded.body) {
      const decided = await serviceCall(service, 'PATCH', `/v1/admin/reports/${report.id}`, {
        token,
        body: { status: 'REJECTED', resolution: 'Cleared before the test' },
      });
      expect(decided.status).toBe(200);
    }
    const target = await accountViaApi(service);
    const reporter = await accountViaApi(service);
    const targetToken = await tokenViaApi(service, target);
    const community = await serviceCall<{ id: string }>(service, 'POST', '/v1/communities', {
      token: targetToken,
      body: { name: 'Поход' },
    });
    const invite = await serviceCall<{ url: string }>(service, 'POST', `/v1/communities/${community.body.id}/invites`, {
      token: targetToken,
      body: {},
    });
    const code = new URL(invite.body.url).searchParams.get('code')!;
    const reporterToken = await tokenViaApi(service, reporter);
    expect((await serviceCall(service, 'POST', `/v1/invites/${code}/join`, { token: reporterToken, body: {} })).status).toBe(200);
    const me = await serviceCall<{ id: string }>(service, 'GET', '/v1/me', { token: targetToken });
    const filed = await serviceCall(service, 'POST', '/v1/reports', {
      token: reporterToken,
      body: { category: 'HARASSMENT', description: 'Пишет оскорбления', targetUserId: me.body.id },
    });
    expect(filed.status).toBe(201);

    const page = await newPage();
    await page.goto(web('/login/'));
    await signIn(page, service, OPERATOR);
    await page.goto(web('/admin/'));
    await page.getByText('open Reports').waitFor();
    expect(await page.getByText('01', { exact: true }).count()).toBe(1);
    const row = page.getByRole('listitem').filter({ hasText: `@${target.handle}` });
    await row.waitFor();
    expect(await row.textContent()).toContain('Пишет оскорбления');
    expect(await row.textContent()).toContain(`from @${reporter.handle} / `);
    expect(await page.getByRole('heading', { name: 'Report queue 1' }).count()).toBe(1);

    expect(await seriousViolations(page)).toEqual([]);

    await row.getByRole('button', { name: 'Resolve' }).click();
    await page.getByText('Queue is clear').waitFor();
    expect(await page.getByRole('heading', { name: 'Report queue 0' }).count()).toBe(1);
    expect(await page.getByText('No reports require review.').count()).toBe(1);
    const open = await serviceCall<Array<unknown>>(service, 'GET', '/v1/admin/reports', { token });
    expect(open.body).toEqual([]);
  });

  it('shows a member the refusal and five placeholders', async () => {
    const member = await accountViaApi(service);
    const page = await newPage();
    await page.goto(web('/login/'));
    await signIn(page, service, member);
    await page.goto(web('/admin/'));
    const alert = page.getByRole('alert');
    await alert.waitFor();
    expect(await alert.textContent()).toBe('Platform operator access required');
    expect(await page.getByTestId('metric-placeholder').count()).toBe(5);
  });

  it('gives the landing page its texts and links, and leads to sign-in', async () => {
    const page = await newPage();
    await page.goto(web('/'));
    await page.getByText('Связь по вашему маршруту').waitFor();
    expect(await page.title()).toBe('Ostrel');
    expect(await page.locator('meta[name="description"]').getAttribute('content')).toBe(
      'Communities, direct conversations, voice, and screen sharing on your route.',
    );
    const links: Array<[string, string]> = [
      ['Скачать для Windows', '/downloads/Ostrel-Windows-x64-Setup.exe'],
      ['Войти', '/login/'],
      ['Создать аккаунт', '/register/'],
      ['Открыть веб-версию', '/app/'],
    ];
    for (const [name, href] of links) {
      expect(await page.getByRole('link', { name, exact: true }).getAttribute('href'), name).toBe(href);
    }
    const recommend = page.getByRole('link', { name: /Скачать приложение Ostrel/ });
    expect(await recommend.getAttribute('href')).toBe('/downloads/Ostrel-Windows-x64-Setup.exe');
    expect(await recommend.textContent()).toContain('Версия 0.1.0 · Windows 10/11 · x64');
    expect(await page.getByRole('region', { name: 'Возможности Ostrel' }).getByRole('heading').allTextContents()).toEqual([
      'Разговор не теряется',
      'Комната остаётся живой',
      'Покажите, не пересказывайте',
    ]);
    expect(await seriousViolations(page)).toEqual([]);

    await page.getByRole('link', { name: 'Войти', exact: true }).click();
    await page.waitForURL((url) => url.pathname === '/login/');
    await page.getByLabel('Логин или email', { exact: true }).waitFor();
  });

  it('offers a Linux visitor the package and delivers the real file', async () => {
    const page = await newPage({ userAgent: LINUX_AGENT, acceptDownloads: true });
    await page.goto(web('/download/'));
    await page.getByText('Определена платформа: Linux').waitFor();
    const linux = page.getByRole('button', { name: /Linux/ });
    expect(await linux.getAttribute('aria-pressed')).toBe('true');
    expect(await linux.textContent()).toContain('ДОСТУПНО');
    expect(await page.getByText('Ostrel 0.1.0 для Linux (пакет .deb), архитектура x64.').count()).toBe(1);
    expect(await seriousViolations(page)).toEqual([]);

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('link', { name: 'Скачать для Linux' }).click(),
    ]);
    expect(download.suggestedFilename()).toBe(settings.linuxPackage);
    const saved = await download.path();
    expect(readFileSync(saved!).equals(PACKAGE_BYTES)).toBe(true);

    // Windows keeps its own offer.
    await page.getByRole('button', { name: /Windows/ }).click();
    expect(await page.getByRole('link', { name: 'Скачать для Windows' }).getAttribute('href')).toBe(
      '/downloads/Ostrel-Windows-x64-Setup.exe',
    );
    expect(await page.getByText('Ostrel 0.1.0 для Windows 10/11, архитектура x64.').count()).toBe(1);
  });
});
