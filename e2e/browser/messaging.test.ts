// Two people chatting in Debian's Chromium against the real service: live
// messages and typing, a picture attachment, a direct conversation that grows
// into a group, and messages sent while the service is down.
import { existsSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { accountViaApi, signIn, tokenViaApi, uniqueUser, type TestUser } from './flows';
import { png, serviceBinary, serviceCall, startBrowserRig, webUrl as web, type BrowserRig, type RunningService } from './harness';

interface Person extends TestUser {
  id: string;
  token: string;
  page: Page;
}

let rig: BrowserRig;
let service: RunningService;
let anna: Person;
let boris: Person;
let vera: Person;
let communityId: string;
let channelId: string;

const haveService = existsSync(serviceBinary());

async function call<T>(person: Person | { token: string }, method: string, path: string, body?: unknown): Promise<T> {
  const answer = await serviceCall<T>(service, method, path, { token: person.token, body });
  expect(answer.status, `${method} ${path}: ${JSON.stringify(answer.body)}`).toBeLessThan(300);
  return answer.body;
}

async function person(withPage: boolean): Promise<Person> {
  const user = await accountViaApi(service, uniqueUser());
  const token = await tokenViaApi(service, user);
  const me = await call<{ id: string }>({ token }, 'GET', '/v1/me');
  const page = await rig.newPage({ viewport: { width: 1280, height: 860 } });
  if (withPage) {
    await page.goto(web('/login/'));
    await signIn(page, service, user);
  }
  return { ...user, id: me.id, token, page };
}

const chatPath = (channel: string, community?: string) =>
  community ? `/app/?communityId=${community}&channelId=${channel}&mode=chat` : `/app/?channelId=${channel}&mode=chat`;

async function openChat(who: Person, channel: string, community?: string) {
  await who.page.goto(web(chatPath(channel, community)));
  await who.page.getByLabel('Текст сообщения').waitFor();
  await who.page.getByText('На связи').waitFor({ timeout: 30000 });
}

const timeline = (who: Person) => who.page.locator('[role="log"]');
const messageTexts = (who: Person) => timeline(who).locator('.ostrel-message-text').allTextContents();

async function send(who: Person, text: string) {
  const box = who.page.getByLabel('Текст сообщения');
  await box.fill(text);
  await box.press('Enter');
}

async function befriend(from: Person, to: Person) {
  await call(from, 'POST', `/v1/friend-requests/${to.id}`);
  const requests = await call<Array<{ id: string; direction: string; user: { id: string } }>>(to, 'GET', '/v1/friend-requests');
  const incoming = requests.find((request) => request.direction === 'INCOMING' && request.user.id === from.id);
  expect(incoming).toBeDefined();
  await call(to, 'PATCH', `/v1/friend-requests/${incoming!.id}`, { accept: true });
}

describe.skipIf(!haveService)('messaging in Chromium', () => {
  beforeAll(async () => {
    rig = await startBrowserRig();
    service = rig.service;
    anna = await person(true);
    boris = await person(true);
    vera = await person(false);

    communityId = (await call<{ id: string }>(anna, 'POST', '/v1/communities', { name: 'Маршрут' })).id;
    await call(anna, 'POST', `/v1/communities/${communityId}/members/by-username`, { username: boris.handle });
    await call(anna, 'POST', `/v1/communities/${communityId}/channels`, { name: 'переписка', kind: 'TEXT', isPrivate: false });
    const detail = await call<{ channels: Array<{ id: string; name: string; kind: string }> }>(anna, 'GET', `/v1/communities/${communityId}`);
    channelId = detail.channels.find((channel) => channel.name === 'переписка')!.id;
  });

  afterAll(() => rig?.close());

  it('shows messages live on both sides, once, with the typing line', async () => {
    await openChat(anna, channelId, communityId);
    await openChat(boris, channelId, communityId);

    await anna.page.getByLabel('Текст сообщения').fill('Привет, ');
    await boris.page.getByText('1 участник печатает...').waitFor();
    await anna.page.getByLabel('Текст сообщения').press('Enter');
    await timeline(boris).getByText('Привет,').waitFor();
    await send(boris, 'Здравствуй! https://example.org/путь');
    await timeline(anna).getByText('Здравствуй!').waitFor();
    // the typing stop follows 2.5 s after the last change
    await expect.poll(() => boris.page.locator('.ostrel-typing').textContent(), { timeout: 20000 }).toBe('\u00a0');

    for (const who of [anna, boris]) {
      await expect.poll(() => messageTexts(who), { timeout: 20000 }).toEqual(['Привет,', 'Здравствуй! https://example.org/путь']);
      await expect.poll(() => timeline(who).getByText('ожидает отправки').count(), { timeout: 20000 }).toBe(0);
    }
    const link = timeline(anna).getByRole('link', { name: 'https://example.org/путь' });
    expect(await link.getAttribute('rel')).toBe('noopener noreferrer');
  });

  it('uploads a picture, waits for the scan, and shows it on both sides', async () => {
    await openChat(anna, channelId, communityId);
    await openChat(boris, channelId, communityId);
    await anna.page.getByLabel('Прикрепить файлы').setInputFiles({ name: 'маршрут.png', mimeType: 'image/png', buffer: png(24, 16) });
    const staged = anna.page.locator('.ostrel-tray').getByText('маршрут.png');
    const refused = anna.page.locator('.ostrel-composer-error');
    await staged.or(refused).first().waitFor({ timeout: 60000 });
    const refusal = (await refused.count()) > 0 ? await refused.first().textContent() : null;
    expect(refusal).toBeNull();
    await send(anna, 'карта');
    for (const who of [anna, boris]) {
      const picture = timeline(who).getByRole('button', { name: 'Открыть изображение маршрут.png' }).locator('img');
      await picture.waitFor({ timeout: 30000 });
      await expect.poll(() => picture.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth), { timeout: 20000 }).toBe(24);
    }
    await expect.poll(() => anna.page.locator('.ostrel-tray').count(), { timeout: 20000 }).toBe(0);
    // the viewer opens and closes on Escape
    await timeline(boris).getByRole('button', { name: 'Открыть изображение маршрут.png' }).click();
    await boris.page.getByRole('dialog', { name: 'Просмотр маршрут.png' }).waitFor();
    await boris.page.keyboard.press('Escape');
    await expect.poll(() => boris.page.getByRole('dialog').count(), { timeout: 20000 }).toBe(0);
  });

  it('grows a direct conversation into a group', async () => {
    await befriend(anna, boris);
    await befriend(anna, vera);
    const direct = await call<{ id: string }>(anna, 'POST', '/v1/conversations', { participantIds: [boris.id] });
    await openChat(anna, direct.id);
    await send(anna, 'Только нам двоим');
    await timeline(anna).getByText('Только нам двоим').waitFor();
    await expect.poll(() => timeline(anna).getByText('ожидает отправки').count(), { timeout: 20000 }).toBe(0);

    await anna.page.getByRole('button', { name: 'Добавить людей' }).click();
    const picker = anna.page.getByRole('dialog', { name: 'Добавить людей' });
    await picker.getByText(vera.displayName).waitFor();
    expect(await picker.getByText(boris.displayName).count()).toBe(0);
    await picker.getByRole('button', { name: 'Добавить' }).click();
    await expect.poll(() => anna.page.getByRole('dialog').count(), { timeout: 20000 }).toBe(0);

    const group = await call<Array<{ id: string; kind: string; participants: Array<{ id: string }> }>>(anna, 'GET', '/v1/conversations');
    const grown = group.find((conversation) => conversation.participants.length === 3);
    expect(grown).toBeDefined();
    await expect.poll(() => new URL(anna.page.url()).searchParams.get('channelId'), { timeout: 20000 }).toBe(grown!.id);
    const heading = anna.page.locator('.ostrel-chat-title h2');
    await expect.poll(() => heading.textContent(), { timeout: 20000 }).toContain(vera.displayName);
    expect(await heading.textContent()).toContain(boris.displayName);
    await send(anna, 'Теперь нас трое');
    await timeline(anna).getByText('Теперь нас трое').waitFor();
    await expect.poll(() => timeline(anna).getByText('ожидает отправки').count(), { timeout: 20000 }).toBe(0);
  });

  it('delivers every message exactly once after the service was down while they were sent', async () => {
    await openChat(anna, channelId, communityId);
    await openChat(boris, channelId, communityId);
    const texts = ['в туннеле 1', 'в туннеле 2', 'в туннеле 3'];

    await service.halt();
    await anna.page.getByText('Переподключение').or(anna.page.getByText('Офлайн: текст сохранится')).first().waitFor();
    for (const text of texts) await send(anna, text);
    await anna.page.getByText('Офлайн: текст сохранится').waitFor();
    await expect.poll(() => timeline(anna).getByText('ожидает отправки').count(), { timeout: 20000 }).toBe(3);
    // while the service is down one more arrives after a pause
    await new Promise((resolve) => setTimeout(resolve, 1000));
    await service.resume();

    await anna.page.getByText('На связи').waitFor({ timeout: 60000 });
    for (const who of [anna, boris]) {
      await expect
        .poll(async () => (await messageTexts(who)).filter((text) => text.startsWith('в туннеле')), { timeout: 60000 })
        .toEqual(texts);
    }
    await expect.poll(() => timeline(anna).getByText('ожидает отправки').count(), { timeout: 30000 }).toBe(0);
    const stored = await call<Array<{ content: string }>>(anna, 'GET', `/v1/channels/${channelId}/messages?limit=100`);
    expect(stored.map((message) => message.content).filter((text) => text.startsWith('в туннеле'))).toEqual(texts);
    // a reload shows the same, once
    await openChat(boris, channelId, communityId);
    await expect.poll(async () => (await messageTexts(boris)).filter((text) => text.startsWith('в туннеле')), { timeout: 20000 }).toEqual(texts);
  });
});
