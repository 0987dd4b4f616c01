// Voice rooms and calls inside the desktop host: a person signed in to the
// host joins the demo voice channel with the engine's fake microphone, and
// two people in Chromium in the same room hear them and are heard back; they
// see who speaks, and one's deafening reaches the others as a data message;
// each shares a screen (the host's engine takes the whole primary screen, with no
// picker) and the other watches it; then the host person calls the Chromium
// person in their direct conversation, who answers on the incoming-call card,
// and the Chromium person calls back and the host person answers.
import { existsSync } from 'node:fs';
import type { Browser, Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { signIn, tokenViaApi } from '../browser/flows';
import { serviceBinary, serviceCall, webUrl } from '../browser/harness';
import { PEOPLE, stopMedia } from '../calls/harness';
import { startMediaServer, type MediaServer } from '../media/harness';
import {
  COMMUNITY,
  DEMO,
  MEDIA_FLAGS,
  PAGE_TIMEOUT,
  VOICE_CHANNEL,
  grantRewrite,
  hears,
  installAudioMeter,
  launchMediaChromium,
  mediaRoute,
  mediaServiceArgs,
} from '../voice/serviceRig';
import { hostBin, startDesktopRig, type DesktopRig } from './harness';

const mediaBinary = process.env.OSTREL_MEDIA_BIN ?? 'build/media/ostrel-media';
const ready = existsSync(serviceBinary()) && existsSync(hostBin) && existsSync(mediaBinary);
const WAIT = { timeout: PAGE_TIMEOUT };

const room = (page: Page, name = VOICE_CHANNEL) => page.getByRole('region', { name });
const tileOf = (page: Page, name: string) => room(page).locator('.vc-tile').filter({ hasText: name });
const occupantLine = (page: Page, name: string) => page.locator('.ws-tree .vc-occupant').filter({ hasText: name });
const profileDock = (page: Page) => page.getByRole('region', { name: 'Профиль' });
const button = (scope: Page | Locator, name: string) => scope.getByRole('button', { name, exact: true });

async function joinVoice(page: Page, self: string): Promise<void> {
  await page.getByRole('navigation', { name: 'Сообщества' }).getByRole('button', { name: COMMUNITY }).click();
  // the pointer leaves the icon, and the voice preview beside it closes
  await page.mouse.move(700, 400);
  await page.locator('.ws-tree').getByRole('button', { name: new RegExp(VOICE_CHANNEL) }).click();
  await tileOf(page, self).waitFor(WAIT);
  await installAudioMeter(page);
  await profileDock(page).getByRole('button', { name: 'Включить микрофон' }).click();
}

/** The page plays a watched stream with a picture, and its frames keep coming. */
async function watchesFrames(page: Page): Promise<void> {
  const picture = () =>
    page.evaluate(() => {
      const video = document.querySelector<HTMLVideoElement>('figure.vc-stream video');
      const track = video?.srcObject instanceof MediaStream ? video.srcObject.getVideoTracks()[0] : undefined;
      return {
        width: video?.videoWidth ?? 0,
        frames: video?.getVideoPlaybackQuality().totalVideoFrames ?? 0,
        time: video?.currentTime ?? 0,
        paused: video?.paused,
        track: track ? `${track.readyState}/muted=${track.muted}` : 'none',
      };
    });
  try {
    await page.waitForFunction(
      () => (document.querySelector<HTMLVideoElement>('figure.vc-stream video')?.videoWidth ?? 0) > 0,
      undefined,
      WAIT,
    );
  } catch (error) {
    throw new Error(`${String(error)}\nno picture: ${JSON.stringify(await picture())}`);
  }
  const first = await picture();
  try {
    await page.waitForFunction(
      (before) => (document.querySelector<HTMLVideoElement>('figure.vc-stream video')?.getVideoPlaybackQuality().totalVideoFrames ?? 0) > before + 3,
      first.frames,
      WAIT,
    );
  } catch (error) {
    throw new Error(`${String(error)}\nat first: ${JSON.stringify(first)}\nnow: ${JSON.stringify(await picture())}`);
  }
}

/** Resolves once the page hears somebody; a silent page says what it was playing. */
async function hearsOrSays(page: Page): Promise<void> {
  try {
    await hears(page, 0.01, WAIT.timeout);
  } catch (error) {
    const playing = await page.evaluate(() =>
      [...document.querySelectorAll<HTMLAudioElement>('[data-voice-output] audio')].map((element) => {
        const stream = element.srcObject instanceof MediaStream ? element.srcObject : null;
        return { paused: element.paused, volume: element.volume, tracks: stream?.getAudioTracks().map((track) => `${track.readyState}/muted=${track.muted}`) };
      }),
    );
    throw new Error(`${String(error)}\nplaying: ${JSON.stringify(playing)}`);
  }
}

/** The person is back in the conversation's chat, offered a new call. */
async function backInChat(page: Page, conversation: string): Promise<void> {
  await page.waitForURL((url) => url.searchParams.get('channelId') === conversation && url.searchParams.get('mode') === 'chat', WAIT);
  await button(page, 'Начать звонок').waitFor(WAIT);
}

/** `viewer` watches `sharer`'s stream from the sharer's tile, sees it play, and hides it again. */
async function watchStream(viewer: Page, sharer: string): Promise<void> {
  await tileOf(viewer, sharer).getByRole('button', { name: 'Показать стрим' }).click();
  await watchesFrames(viewer);
  await room(viewer).locator('figure.vc-stream').getByRole('button', { name: 'Скрыть' }).click();
  await room(viewer).locator('figure.vc-stream').waitFor({ ...WAIT, state: 'detached' });
}

describe.skipIf(!ready)('voice rooms and calls in the desktop host', () => {
  let media: MediaServer;
  let rig: DesktopRig;
  let browser: Browser;
  let host: Page;
  let guest: Page;
  let third: Page;
  let conversation: string;

  beforeAll(async () => {
    media = await startMediaServer();
    rig = await startDesktopRig({
      serviceArgs: mediaServiceArgs(media),
      routes: mediaRoute(media),
      rewrite: grantRewrite(media),
      engineFlags: MEDIA_FLAGS,
    });
    browser = await launchMediaChromium(rig.proxy.port);
  }, 180_000);

  afterAll(async () => {
    await browser?.close();
    await rig?.close();
    // A media server that hangs on stopping says where its threads were.
    if (media) await stopMedia(media);
  });

  it('the host joins from the channel tree; a Chromium participant hears it and is heard', async () => {
    host = await rig.signIn(DEMO.alice);
    host.setDefaultTimeout(PAGE_TIMEOUT);
    await joinVoice(host, DEMO.alice.displayName);
    expect(new URL(host.url()).searchParams.get('mode')).toBe('voice');

    const context = await browser.newContext({ locale: 'ru-RU', viewport: { width: 1280, height: 800 } });
    context.setDefaultTimeout(PAGE_TIMEOUT);
    guest = await context.newPage();
    await guest.goto(webUrl('/login/'));
    await signIn(guest, rig.service, DEMO.boris);
    await joinVoice(guest, DEMO.boris.displayName);

    const hostTile = tileOf(guest, DEMO.alice.displayName);
    await hostTile.filter({ hasText: 'Микрофон включён' }).waitFor(WAIT);
    await hears(guest, 0.01, WAIT.timeout);
    await hears(host, 0.01, WAIT.timeout);
  });

  it('a second Chromium participant joins: the three hear each other, see who speaks and learn who deafened', async () => {
    const context = await browser.newContext({ locale: 'ru-RU', viewport: { width: 1280, height: 800 } });
    context.setDefaultTimeout(PAGE_TIMEOUT);
    third = await context.newPage();
    await third.goto(webUrl('/login/'));
    await signIn(third, rig.service, DEMO.vera);
    await joinVoice(third, DEMO.vera.displayName);
    for (const page of [host, guest]) await tileOf(page, DEMO.vera.displayName).filter({ hasText: 'Микрофон включён' }).waitFor(WAIT);
    await hears(third, 0.01, WAIT.timeout);

    // With the guest's microphone off, what the newcomer hears can only come from the host.
    await profileDock(guest).getByRole('button', { name: 'Выключить микрофон' }).click();
    await tileOf(third, DEMO.boris.displayName).filter({ hasText: 'Без микрофона' }).waitFor(WAIT);
    await third.evaluate(() => (window as unknown as { heard(): number }).heard());
    await hearsOrSays(third);
    await profileDock(guest).getByRole('button', { name: 'Включить микрофон' }).click();

    // The server's active speakers reach the host: the guest's beeping microphone lights its tile.
    await room(host).locator('.vc-tile[data-speaking]').filter({ hasText: DEMO.boris.displayName }).waitFor(WAIT);

    // Deafening travels as a "voice-state" data message and shows on the occupant lines of the others.
    await profileDock(third).getByRole('button', { name: 'Заглушить звук' }).click();
    for (const page of [host, guest]) {
      await occupantLine(page, DEMO.vera.displayName).getByRole('img', { name: 'Звук выключен' }).waitFor(WAIT);
    }
    await profileDock(third).getByRole('button', { name: 'Вернуть звук' }).click();
    for (const page of [host, guest]) {
      await occupantLine(page, DEMO.vera.displayName).getByRole('img', { name: 'Звук выключен' }).waitFor({ ...WAIT, state: 'detached' });
    }
  }, 3 * PAGE_TIMEOUT);

  it('the host shares its screen and the Chromium participants watch it, and the other way round; then the newcomer leaves', async () => {
    await button(room(host), 'Показать экран').click();
    await button(room(host), 'Завершить демонстрацию').waitFor(WAIT);
    expect(await room(host).locator('.vc-notice').count()).toBe(0);
    await watchStream(guest, DEMO.alice.displayName);

    await watchStream(third, DEMO.alice.displayName);

    await button(room(guest), 'Показать экран').click();
    await button(room(guest), 'Завершить демонстрацию').waitFor(WAIT);
    await watchStream(host, DEMO.boris.displayName);

    for (const page of [host, guest]) {
      await button(room(page), 'Завершить демонстрацию').click();
      await button(room(page), 'Показать экран').waitFor(WAIT);
    }

    // The newcomer leaves; the others see it, and the calls below are between the first two.
    await third.getByRole('button', { name: 'Отключиться от голосового канала' }).click();
    for (const page of [host, guest]) await tileOf(page, DEMO.vera.displayName).waitFor({ ...WAIT, state: 'detached' });
    await third.context().close();
  }, 4 * PAGE_TIMEOUT);

  it('the host calls the Chromium person in their conversation, who answers on the card; both hear each other until the host ends it', async () => {
    const caller = { ...PEOPLE.alice };
    const token = await tokenViaApi(rig.service, caller);
    const people = await serviceCall<Array<{ user: { id: string; handle: string } }>>(rig.service, 'GET', '/v1/friends', { token });
    const friend = people.body.find((entry) => entry.user.handle === PEOPLE.boris.handle);
    expect(friend, JSON.stringify(people.body)).toBeDefined();
    const made = await serviceCall<{ id: string }>(rig.service, 'POST', '/v1/conversations', {
      token,
      body: { participantIds: [friend!.user.id] },
    });
    expect(made.status, JSON.stringify(made.body)).toBeLessThan(300);
    conversation = made.body.id;

    await host.goto(new URL(`/app/?channelId=${conversation}&mode=chat`, host.url()).href);
    await button(host, 'Начать звонок').click();
    await host.getByText('Ожидаем ответа', { exact: true }).waitFor(WAIT);

    const card = guest.getByRole('dialog', { name: DEMO.alice.displayName, exact: true });
    await card.waitFor(WAIT);
    await button(card, 'Принять').click();
    await card.waitFor({ ...WAIT, state: 'detached' });
    await button(host, 'Завершить звонок').waitFor(WAIT);
    await button(guest, 'Покинуть').waitFor(WAIT);

    // The host's page was loaded anew, so its microphone starts off; the guest's stayed on from the
    // voice channel. Each hears the other in the call, counted from now on.
    await profileDock(host).getByRole('button', { name: 'Включить микрофон' }).click();
    await profileDock(guest).getByRole('button', { name: 'Выключить микрофон' }).waitFor(WAIT);
    for (const page of [host, guest]) {
      await installAudioMeter(page);
      await page.evaluate(() => (window as unknown as { heard(): number }).heard());
    }
    await hears(guest, 0.01, WAIT.timeout);
    await hears(host, 0.01, WAIT.timeout);

    await button(host, 'Завершить звонок').click();
    await backInChat(host, conversation);
    await backInChat(guest, conversation);
  });

  it('the Chromium person calls back, and the host person answers on the card inside the host', async () => {
    await button(guest, 'Начать звонок').click();
    await guest.getByText('Ожидаем ответа', { exact: true }).waitFor(WAIT);
    const card = host.getByRole('dialog', { name: DEMO.boris.displayName, exact: true });
    await card.waitFor(WAIT);
    expect(await card.getAttribute('aria-modal')).toBe('true');
    await button(card, 'Принять').click();
    await card.waitFor({ ...WAIT, state: 'detached' });
    await button(guest, 'Завершить звонок').waitFor(WAIT);
    await button(host, 'Покинуть').waitFor(WAIT);

    // Both microphones stayed on from the last call.
    for (const page of [host, guest]) {
      await profileDock(page).getByRole('button', { name: 'Выключить микрофон' }).waitFor(WAIT);
      await page.evaluate(() => (window as unknown as { heard(): number }).heard());
    }
    await hearsOrSays(host);
    await hearsOrSays(guest);

    await button(guest, 'Завершить звонок').click();
    await backInChat(host, conversation);
    await backInChat(guest, conversation);
  });
});
