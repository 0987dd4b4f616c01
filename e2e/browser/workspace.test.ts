// Workspace flows with two people in Debian's Chromium against the real
// service: a community with a channel, an invite by user name, unread counts
// that clear after reading, and a friendship from request to acceptance.
import { existsSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { accountViaApi, signIn, type TestUser } from './flows';
import { serviceBinary, startBrowserRig, webUrl as web, type BrowserRig, type RunningService } from './harness';

let rig: BrowserRig;
let service: RunningService;

const haveService = existsSync(serviceBinary());

/** A fresh browser profile signed in as the user, on the workspace. */
async function signedInPage(user: TestUser): Promise<Page> {
  const page = await rig.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(web('/login/'));
  await signIn(page, service, user);
  await page.getByRole('navigation', { name: 'Сообщества' }).waitFor();
  return page;
}

const query = (page: Page) => new URL(page.url()).searchParams;

describe.skipIf(!haveService)('workspace flows in Chromium', () => {
  beforeAll(async () => {
    rig = await startBrowserRig();
    service = rig.service;
  });

  afterAll(() => rig?.close());

  it('creates a community, adds a member by user name, and clears the unread count after reading', async () => {
    const owner = await accountViaApi(service);
    const member = await accountViaApi(service);
    const ownerPage = await signedInPage(owner);
    const memberPage = await signedInPage(member);

    // the owner creates a community and lands on its welcome panel
    await ownerPage.getByRole('button', { name: 'Создать сообщество' }).click();
    const create = ownerPage.getByRole('dialog', { name: 'Новое сообщество' });
    await create.getByLabel('Название').fill('Северный клуб');
    await create.getByRole('button', { name: 'Создать' }).click();
    await ownerPage.getByRole('heading', { name: 'Северный клуб', level: 1 }).waitFor();
    expect(query(ownerPage).get('mode')).toBe('community');
    const communityId = query(ownerPage).get('communityId');
    expect(communityId).toBeTruthy();

    // a text channel through the "+" of the tree
    await ownerPage.getByRole('button', { name: 'Создать канал' }).first().click();
    const newChannel = ownerPage.getByRole('dialog', { name: 'Создать канал' });
    await newChannel.getByLabel('Название').fill('маршруты');
    await newChannel.getByRole('button', { name: 'Создать канал' }).click();
    await newChannel.waitFor({ state: 'detached' });
    const ownerChannel = ownerPage.locator('.ws-tree').getByRole('button', { name: /маршруты/ });
    await ownerChannel.waitFor();

    // the invite dialog: the service's link, then the member added by user name
    await ownerPage.getByRole('button', { name: 'Invite' }).click();
    const invite = ownerPage.getByRole('dialog', { name: 'Добавьте участников' });
    const link = await invite.getByLabel('Ссылка-приглашение').inputValue();
    expect(link).toMatch(/^https?:\/\//);
    await invite.getByLabel('Username').fill(`@${member.handle.toUpperCase()}`);
    await invite.getByRole('button', { name: 'Добавить напрямую' }).click();
    await invite.getByText(`${member.displayName} добавлен`).waitFor();
    await invite.getByRole('button', { name: 'Закрыть' }).click();

    // the member sees the community after the next load of the lists
    await memberPage.reload();
    const railEntry = memberPage.getByRole('navigation', { name: 'Сообщества' }).getByRole('button', { name: 'Северный клуб' });
    await railEntry.click();
    const memberChannel = memberPage.locator('.ws-tree').getByRole('button', { name: /маршруты/ });
    await memberChannel.waitFor();
    expect(query(memberPage).get('communityId')).toBe(communityId);

    // the owner writes in the channel while the member is elsewhere in the community
    await ownerChannel.click();
    const composer = ownerPage.getByLabel('Текст сообщения');
    await composer.fill('Сбор в семь у моста');
    await composer.press('Enter');
    await ownerPage.getByText('Сбор в семь у моста').first().waitFor();

    const badge = memberChannel.getByLabel('Непрочитанных сообщений: 1');
    await badge.waitFor();
    await railEntry.getByLabel('Непрочитанных сообщений: 1').waitFor();

    // reading clears the badges on the member's side
    await memberChannel.click();
    await memberPage.getByText('Сбор в семь у моста').first().waitFor();
    await badge.waitFor({ state: 'detached' });
    await railEntry.getByLabel(/Непрочитанных сообщений/).waitFor({ state: 'detached' });
    expect(query(memberPage).get('channelId')).toBe(query(ownerPage).get('channelId'));
  });

  it('sends a friend request from the search, accepts it on the other side, and opens the conversation', async () => {
    const asker = await accountViaApi(service);
    const answerer = await accountViaApi(service);
    const askerPage = await signedInPage(asker);
    const answererPage = await signedInPage(answerer);

    await askerPage.getByRole('tab', { name: 'Добавить в друзья' }).click();
    await askerPage.getByPlaceholder('Введите уникальное имя пользователя').fill(answerer.handle);
    await askerPage.getByRole('button', { name: 'Найти', exact: true }).click();
    const result = askerPage.locator('.ws-person', { hasText: `@${answerer.handle}` });
    await result.getByRole('button', { name: 'Добавить', exact: true }).click();
    await result.waitFor({ state: 'detached' });

    // the request shows in the asker's outgoing tab and, live, on the answerer's badge
    await askerPage.getByRole('button', { name: 'Заявки' }).click();
    await askerPage.getByRole('tab', { name: 'Исходящие 1' }).click();
    await askerPage.locator('.ws-person', { hasText: answerer.displayName }).getByText('заявка отправлена').waitFor();

    const requests = answererPage.getByRole('button', { name: /Заявки/ });
    await requests.getByLabel('Непрочитанных сообщений: 1').waitFor({ timeout: 30_000 }).catch(async () => {
      // without a live event the next load of the screen brings it
      await answererPage.reload();
      await requests.getByLabel('Непрочитанных сообщений: 1').waitFor();
    });
    await requests.click();
    const row = answererPage.locator('.ws-person', { hasText: asker.displayName });
    await row.getByText('хочет добавить вас в друзья').waitFor();
    await row.getByRole('button', { name: 'Принять' }).click();
    await answererPage.getByText('Нет новых заявок').waitFor();
    await requests.getByLabel(/Непрочитанных сообщений/).waitFor({ state: 'detached' });

    // now friends: "Написать" opens the direct conversation with the friend's name
    await answererPage.getByRole('button', { name: 'Друзья', exact: true }).click();
    await answererPage.getByRole('tab', { name: 'Все' }).click();
    const friendRow = answererPage.locator('.ws-person', { hasText: asker.displayName });
    await friendRow.getByRole('button', { name: 'Написать' }).click();
    await answererPage.waitForURL((url) => url.searchParams.get('mode') === 'chat');
    expect(query(answererPage).get('name')).toBe(asker.displayName);
    expect(query(answererPage).get('communityId')).toBeNull();
  });
});
