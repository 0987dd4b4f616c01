// The workspace's main flow inside the desktop host: sign in, create a
// community and a channel, add a second person by user name, and see that
// person's message raise the channel's unread count until it is read.
import { existsSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { accountViaApi, tokenViaApi } from '../browser/flows';
import { serviceBinary, serviceCall, type RunningService } from '../browser/harness';
import { hostBin, startDesktopRig, type DesktopRig } from './harness';

const ready = existsSync(serviceBinary()) && existsSync(hostBin);

describe.skipIf(!ready)('workspace in the desktop host', () => {
  let rig: DesktopRig;
  let service: RunningService;

  beforeAll(async () => {
    rig = await startDesktopRig();
    service = rig.service;
  });

  afterAll(() => rig?.close());

  it('creates a community, adds a member by user name and clears the unread count after reading', async () => {
    const owner = await accountViaApi(service);
    const member = await accountViaApi(service);
    const memberToken = await tokenViaApi(service, member);
    const page = await rig.signIn(owner);
    await page.getByRole('navigation', { name: 'Сообщества' }).waitFor();
    expect(page.url()).toMatch(/^ostrel:\/\/app\/app\//);

    await page.getByRole('button', { name: 'Создать сообщество' }).click();
    const create = page.getByRole('dialog', { name: 'Новое сообщество' });
    await create.getByLabel('Название').fill('Клуб в окне');
    await create.getByRole('button', { name: 'Создать' }).click();
    await page.getByRole('heading', { name: 'Клуб в окне', level: 1 }).waitFor();

    await page.getByRole('button', { name: 'Создать канал' }).first().click();
    const newChannel = page.getByRole('dialog', { name: 'Создать канал' });
    // a new community already has its default channel; this one is ours
    await newChannel.getByLabel('Название').fill('новости');
    await newChannel.getByRole('button', { name: 'Создать канал' }).click();
    await newChannel.waitFor({ state: 'detached' });
    const row = page.locator('.ws-tree').getByRole('button', { name: /новости/ });
    await row.waitFor();

    await page.getByRole('button', { name: 'Invite' }).click();
    const invite = page.getByRole('dialog', { name: 'Добавьте участников' });
    await invite.getByLabel('Username').fill(member.handle);
    await invite.getByRole('button', { name: 'Добавить напрямую' }).click();
    await invite.getByText(`${member.displayName} добавлен`).waitFor();
    await invite.getByRole('button', { name: 'Закрыть' }).click();

    // the member writes through the service; the owner's tree counts it
    const communityId = new URL(page.url()).searchParams.get('communityId')!;
    const detail = await serviceCall<{ channels: Array<{ id: string; name: string }> }>(
      service,
      'GET',
      `/v1/communities/${communityId}`,
      { token: memberToken },
    );
    const channelId = detail.body.channels.find((channel) => channel.name === 'новости')!.id;
    const sent = await serviceCall(service, 'POST', `/v1/channels/${channelId}/messages`, {
      token: memberToken,
      body: { content: 'Привет из другого окна', clientId: crypto.randomUUID() },
    });
    expect(sent.status, JSON.stringify(sent.body)).toBeLessThan(300);
    const badge = row.getByLabel('Непрочитанных сообщений: 1');
    await badge.waitFor();

    await row.click();
    await page.getByText('Привет из другого окна').first().waitFor();
    await badge.waitFor({ state: 'detached' });
    expect(new URL(page.url()).searchParams.get('channelId')).toBe(channelId);
  });

  it('runs the community from its member panel and settings, and the account from its pane', async () => {
    const page = await rig.connect(); // still signed in from the test above
    const panel = page.getByRole('complementary', { name: 'Участники' });
    await panel.getByRole('heading', { name: 'Участники - 2' }).waitFor();
    await page.getByRole('button', { name: 'Настройки сообщества' }).click();
    const profile = page.getByRole('region', { name: 'Название и описание' });
    await profile.getByLabel('Название').fill('Клуб за окном');
    await profile.getByRole('button', { name: 'Сохранить' }).click();
    await page.getByText('Изменения сообщества сохранены').waitFor();
    await page.getByRole('navigation', { name: 'Сообщества' }).getByRole('button', { name: 'Клуб за окном' }).waitFor();

    await page.goto(new URL('/app/?mode=settings', page.url()).href);
    await page.getByRole('heading', { name: 'Настройки', level: 1 }).waitFor();
    await page.getByRole('button', { name: 'Изменить ник' }).click();
    await page.getByRole('textbox', { name: 'Новый ник' }).fill('Хозяин окна');
    await page.getByRole('textbox', { name: 'Новый ник' }).press('Enter');
    await page.getByRole('status').getByText('Ник обновлён').waitFor();
  });
});
