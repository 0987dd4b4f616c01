// A community run by its owner, with three people in Debian's Chromium against
// the real service: a role with moderation rights, given through the member
// menu; a kick that takes the community from the kicked member's screen at
// once; a new name and picture that reach the others; deletion with the word.
import { existsSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { seriousViolations } from './axe';
import { accountViaApi, signIn, tokenViaApi, type TestUser } from './flows';
import { png, serviceCall, serviceBinary, startBrowserRig, webUrl as web, type BrowserRig, type RunningService } from './harness';

let rig: BrowserRig;
let service: RunningService;

const haveService = existsSync(serviceBinary());

async function signedInPage(user: TestUser, address = '/app/'): Promise<Page> {
  const page = await rig.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(web('/login/'));
  await signIn(page, service, user);
  await page.getByRole('navigation', { name: 'Сообщества' }).waitFor();
  if (address !== '/app/') await page.goto(web(address));
  return page;
}

describe.skipIf(!haveService)('community settings, roles and moderation in Chromium', () => {
  beforeAll(async () => {
    rig = await startBrowserRig();
    service = rig.service;
  });

  afterAll(() => rig?.close());

  it('the owner makes a moderator who kicks a member live; renaming, a picture and deletion reach the others', async () => {
    const [owner, moderator, member] = await Promise.all([accountViaApi(service), accountViaApi(service), accountViaApi(service)]);
    const token = await tokenViaApi(service, owner);
    const made = await serviceCall<{ id: string }>(service, 'POST', '/v1/communities', { token, body: { name: 'Перевал' } });
    expect(made.status).toBe(201);
    const communityId = made.body.id;
    for (const person of [moderator, member]) {
      const added = await serviceCall(service, 'POST', `/v1/communities/${communityId}/members/by-username`, {
        token,
        body: { username: person.handle },
      });
      expect(added.status).toBe(201);
    }
    const address = `/app/?communityId=${communityId}&mode=community`;
    const [ownerPage, moderatorPage, memberPage] = await Promise.all([
      signedInPage(owner, address),
      signedInPage(moderator, address),
      signedInPage(member, address),
    ]);

    // the member panel: three members, the owner's crown
    const panel = ownerPage.getByRole('complementary', { name: 'Участники' });
    await panel.getByRole('heading', { name: 'Участники - 3' }).waitFor();
    await panel.getByRole('img', { name: 'Владелец' }).waitFor();
    // the whole frame: rail entries with initials, navigator, welcome panel, member panel
    expect(await seriousViolations(ownerPage)).toEqual([]);

    // the owner creates a role with MUTE_MEMBERS and KICK_MEMBERS in the settings
    await ownerPage.getByRole('button', { name: 'Настройки сообщества' }).click();
    const newRole = ownerPage.getByRole('region', { name: 'Новая роль' });
    await newRole.getByLabel('Название').fill('Стража');
    await newRole.getByLabel('Управлять голосом участников').check();
    await newRole.getByLabel('Исключать участников').check();
    await newRole.getByRole('button', { name: 'Создать роль' }).click();
    await ownerPage.getByText('Роль создана').waitFor();
    const roles = ownerPage.getByRole('region', { name: 'Роли' });
    await roles.getByText('2 разрешений').waitFor();
    expect(await seriousViolations(ownerPage)).toEqual([]);

    // and gives it to the moderator through the member menu, by keyboard
    const more = panel.getByRole('button', { name: `Действия для ${moderator.displayName}` });
    await more.focus();
    await ownerPage.keyboard.press('Enter');
    const ownerMenu = ownerPage.getByRole('dialog', { name: `Действия для ${moderator.displayName}` });
    await ownerMenu.waitFor();
    expect(await seriousViolations(ownerPage, '.ws-member-menu')).toEqual([]);
    const box = ownerMenu.getByRole('checkbox', { name: 'Стража' });
    await box.focus();
    await ownerPage.keyboard.press('Space');
    await expect.poll(() => box.isChecked()).toBe(true);
    await panel.getByText('Стража').waitFor();
    await ownerPage.keyboard.press('Escape');
    await ownerMenu.waitFor({ state: 'detached' });

    // the moderator's menu for the member now offers voice and removal
    await moderatorPage.reload();
    const moderatorPanel = moderatorPage.getByRole('complementary', { name: 'Участники' });
    await moderatorPanel.getByText('Стража').waitFor();
    await moderatorPanel.getByRole('button', { name: `Действия для ${member.displayName}` }).click();
    const moderatorMenu = moderatorPage.getByRole('dialog', { name: `Действия для ${member.displayName}` });
    await moderatorMenu.getByRole('button', { name: 'Отключить микрофон' }).waitFor();
    await moderatorMenu.getByRole('button', { name: 'Отключить звук' }).waitFor();
    expect(await moderatorMenu.getByRole('checkbox').count()).toBe(0);

    // the member's workspace drops the community as soon as the kick lands
    const memberRail = memberPage.getByRole('navigation', { name: 'Сообщества' });
    await memberRail.getByRole('button', { name: 'Перевал' }).waitFor();
    await moderatorMenu.getByRole('button', { name: 'Исключить из сообщества' }).click();
    await moderatorMenu.waitFor({ state: 'detached' });
    await moderatorPanel.getByRole('heading', { name: 'Участники - 2' }).waitFor();
    await memberRail.getByRole('button', { name: 'Перевал' }).waitFor({ state: 'detached' });
    await memberPage.waitForURL((url) => url.searchParams.get('mode') === 'friends' && !url.searchParams.has('communityId'));

    // a new name and a picture reach the moderator's rail
    const profile = ownerPage.getByRole('region', { name: 'Название и описание' });
    await profile.getByLabel('Название').fill('Высокий перевал');
    await profile.getByRole('button', { name: 'Сохранить' }).click();
    await ownerPage.getByText('Изменения сообщества сохранены').waitFor();
    await profile.getByLabel('Загрузить изображение').setInputFiles({ name: 'знак.png', mimeType: 'image/png', buffer: png(32, 32) });
    await ownerPage.getByText('Изображение сообщества обновлено').waitFor();
    const moderatorEntry = moderatorPage.getByRole('navigation', { name: 'Сообщества' }).getByRole('button', { name: 'Высокий перевал' });
    await moderatorEntry.waitFor();
    await moderatorEntry.locator('img').waitFor();
    await expect.poll(() => moderatorEntry.locator('img').evaluate((img: HTMLImageElement) => img.naturalWidth)).toBe(32);
    expect(await seriousViolations(moderatorPage, '.ws-rail')).toEqual([]);

    // deletion takes the exact word; the owner goes to the friends view, the community leaves the others
    const danger = ownerPage.getByRole('region', { name: 'Удалить сообщество' });
    const remove = danger.getByRole('button', { name: 'Удалить сообщество' });
    await danger.getByLabel('Введите ПОДТВЕРДИТЬ').fill('подтвердить');
    expect(await remove.isDisabled()).toBe(true);
    await danger.getByLabel('Введите ПОДТВЕРДИТЬ').fill('ПОДТВЕРДИТЬ');
    await remove.click();
    await ownerPage.waitForURL((url) => url.searchParams.get('mode') === 'friends');
    await moderatorEntry.waitFor({ state: 'detached' });
    await ownerPage.getByRole('navigation', { name: 'Сообщества' }).getByRole('button', { name: 'Высокий перевал' }).waitFor({ state: 'detached' });
  });
});
