// Voice rooms in the workspace as people use it, in Chromium with fake
// devices: the service grants the rooms, the media server carries the media.
// Each join costs seconds, so the cases run as one long meeting.
import { existsSync } from 'node:fs';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { seriousViolations } from '../browser/axe';
import { serviceBinary } from '../browser/harness';
import {
  COMMUNITY,
  DEMO,
  TEXT_CHANNEL,
  VOICE_CHANNEL,
  hears,
  installAudioMeter,
  loudestOver,
  lostConnectionReports,
  microphoneRequests,
  PAGE_TIMEOUT,
  playbackVolumes,
  startVoiceRig,
  type VoiceRig,
} from './serviceRig';

const mediaBinary = process.env.OSTREL_MEDIA_BIN ?? 'build/media/ostrel-media';
const ready = existsSync(serviceBinary()) && existsSync(mediaBinary);
// Three browsers, the service and the media server share a loaded machine: a
// first room loads its code and connects in seconds there, so waits are long
// and end as soon as the awaited thing shows.
const WAIT = { timeout: PAGE_TIMEOUT };
/** What the voice screens add to the workspace: the room screen, the docks, the occupant lines. */
const VOICE_PARTS = ['.vc-room', '.vc-connection-dock', '.vc-profile-dock', '.vc-occupants'];

let rig: VoiceRig;
let alice: Page;
let boris: Page;
let vera: Page;

const query = (page: Page) => new URL(page.url()).searchParams;
const tree = (page: Page) => page.locator('.ws-tree');
const voiceRow = (page: Page) => tree(page).getByRole('button', { name: new RegExp(VOICE_CHANNEL) });
const room = (page: Page) => page.getByRole('region', { name: VOICE_CHANNEL });
const tiles = (page: Page) => room(page).locator('.vc-tile');
const tileOf = (page: Page, name: string) => tiles(page).filter({ hasText: name });
const occupantLine = (page: Page, name: string): Locator => tree(page).locator('.vc-occupant').filter({ hasText: name });
const profileDock = (page: Page) => page.getByRole('region', { name: 'Профиль' });
const connectionDock = (page: Page) => page.getByRole('region', { name: 'Голосовое подключение' });
const railIcon = (page: Page) => page.getByRole('navigation', { name: 'Сообщества' }).getByRole('button', { name: COMMUNITY });
const preview = (page: Page) => page.getByRole('complementary', { name: `Голосовая активность: ${COMMUNITY}` });
const streamFrames = (page: Page) => room(page).locator('figure.vc-stream');
const playingVideo = (page: Page) =>
  page.waitForFunction(() => (document.querySelector<HTMLVideoElement>('figure.vc-stream video')?.videoWidth ?? 0) > 0, undefined, WAIT);

async function openCommunity(page: Page): Promise<void> {
  await page.getByRole('navigation', { name: 'Сообщества' }).getByRole('button', { name: COMMUNITY }).click();
  // the pointer leaves the icon, and the voice preview beside it closes
  await page.mouse.move(700, 400);
  await voiceRow(page).waitFor();
}

/** Clicks the voice channel and waits until the room shows this person's own tile. */
async function joinVoice(page: Page, self: string): Promise<void> {
  await voiceRow(page).click();
  await tileOf(page, self).waitFor(WAIT);
  await installAudioMeter(page);
}

describe.skipIf(!ready)('voice rooms through the service, in the workspace', () => {
  beforeAll(async () => {
    rig = await startVoiceRig();
    [alice, boris, vera] = await Promise.all([
      rig.signedIn(DEMO.alice),
      rig.signedIn(DEMO.boris),
      rig.signedIn(DEMO.vera),
    ]);
    await Promise.all([openCommunity(alice), openCommunity(boris), openCommunity(vera)]);
  }, 180_000);

  afterAll(() => rig?.close());

  it('a voice channel on screen has its room code fetched ahead, with no grant, no room and no microphone yet', async () => {
    await vera.waitForFunction(
      () => performance.getEntriesByType('resource').some((entry) => /\/roomRuntime-[^/]*\.js$/.test(entry.name)),
      undefined,
      WAIT,
    );
    const seen = await vera.evaluate(() => ({
      grants: performance.getEntriesByType('resource').filter((entry) => entry.name.includes('/media-token')).length,
      roomOutput: document.querySelector('[data-voice-output]') !== null,
    }));
    expect(seen).toEqual({ grants: 0, roomOutput: false });
    expect(await microphoneRequests(vera)).toBe(0);
    expect(query(vera).get('mode')).toBe('community');
  });

  it('two people join from the channel tree, hear each other and see tiles, speaking and quality', async () => {
    await joinVoice(alice, DEMO.alice.displayName);
    expect(query(alice).get('mode')).toBe('voice');
    await joinVoice(boris, DEMO.boris.displayName);
    await tileOf(alice, DEMO.boris.displayName).waitFor(WAIT);
    await tileOf(boris, DEMO.alice.displayName).waitFor(WAIT);
    await expect.poll(() => tiles(alice).count(), WAIT).toBe(2);

    // nothing is published until the microphone is switched on
    await expect(tileOf(boris, DEMO.alice.displayName).textContent()).resolves.toContain('Без микрофона');
    for (const page of [alice, boris]) await profileDock(page).getByRole('button', { name: 'Включить микрофон' }).click();
    await tileOf(boris, DEMO.alice.displayName).filter({ hasText: 'Микрофон включён' }).waitFor(WAIT);
    await tileOf(alice, DEMO.boris.displayName).filter({ hasText: 'Микрофон включён' }).waitFor(WAIT);
    await hears(boris);
    await hears(alice);

    // the fake microphone beeps: the speaker's tile lights up on the other side
    await tileOf(boris, DEMO.alice.displayName).and(boris.locator('.vc-speaking')).waitFor(WAIT);
    await occupantLine(boris, DEMO.alice.displayName).and(boris.locator('.vc-speaking')).waitFor(WAIT);
    const line = await tileOf(alice, DEMO.boris.displayName).locator('small').textContent();
    expect(line).toMatch(/^Микрофон включён · (excellent|good|poor|lost|unknown)$/);

    // the room screen, both docks and the occupant lines, with live data
    for (const part of VOICE_PARTS) expect(await seriousViolations(alice, part), part).toEqual([]);
  });

  it('a third person outside the room sees both in the occupant lines and in the community preview', async () => {
    // the occupancy poll brings the room's people into the channel tree
    await occupantLine(vera, DEMO.alice.displayName).waitFor(WAIT);
    await occupantLine(vera, DEMO.boris.displayName).waitFor(WAIT);
    await railIcon(vera).hover();
    await preview(vera).getByText('Сейчас в голосовом чате').waitFor(WAIT);
    await preview(vera).getByText('В разговорных каналах: 2').waitFor(WAIT);
    expect(await seriousViolations(vera, '.vc-preview')).toEqual([]);
    await vera.mouse.move(700, 400);
    await preview(vera).waitFor({ state: 'detached' });
  });

  it('deafening shows the crossed headphones on the other side and silences everything received', async () => {
    await profileDock(boris).getByRole('button', { name: 'Заглушить звук' }).click();
    await occupantLine(alice, DEMO.boris.displayName).getByRole('img', { name: 'Звук выключен' }).waitFor(WAIT);
    // deafening turns the microphone off as well
    await tileOf(alice, DEMO.boris.displayName).filter({ hasText: 'Без микрофона' }).waitFor(WAIT);
    await expect.poll(async () => {
      const volumes = await playbackVolumes(boris);
      return volumes.length > 0 && volumes.every((volume) => volume === 0);
    }, WAIT).toBe(true);
    expect(await loudestOver(boris)).toBe(0);
    // alice still sends: undeafened, boris hears her again, his microphone still off
    await profileDock(boris).getByRole('button', { name: 'Вернуть звук' }).click();
    await occupantLine(alice, DEMO.boris.displayName).getByRole('img', { name: 'Звук выключен' }).waitFor({ state: 'detached', ...WAIT });
    await hears(boris);
    await profileDock(boris).getByRole('button', { name: 'Включить микрофон' }).waitFor();
  });

  it('a shared screen is opened from "В ЭФИРЕ" by someone not yet in the room, and watched, expanded, muted and closed', async () => {
    await room(alice).getByRole('button', { name: 'Показать экран' }).click();
    await room(alice).getByRole('button', { name: 'Завершить демонстрацию' }).waitFor(WAIT);

    // vera, outside the room, opens the stream from the occupant line: she joins and sees it
    const live = occupantLine(vera, DEMO.alice.displayName).getByRole('button', { name: 'В ЭФИРЕ' });
    await live.waitFor(WAIT);
    await live.click();
    await tileOf(vera, DEMO.vera.displayName).waitFor(WAIT);
    expect(query(vera).get('mode')).toBe('voice');
    await streamFrames(vera).waitFor(WAIT);
    await playingVideo(vera);
    await expect.poll(() => tiles(alice).count(), WAIT).toBe(3);

    // boris chooses to watch it from alice's tile
    await tileOf(boris, DEMO.alice.displayName).getByRole('button', { name: 'Показать стрим' }).click();
    const frame = streamFrames(boris);
    await frame.waitFor(WAIT);
    await playingVideo(boris);
    await tileOf(boris, DEMO.alice.displayName).getByRole('button', { name: 'Скрыть стрим' }).waitFor();
    await frame.locator('video').click();
    await room(boris).locator('.vc-streams.vc-expanded').waitFor();
    expect(await seriousViolations(boris, '.vc-room')).toEqual([]);
    await frame.getByRole('button', { name: 'Без звука' }).click();
    await frame.getByRole('button', { name: 'Включить звук' }).waitFor();
    await boris.keyboard.press('Escape');
    await room(boris).locator('.vc-streams.vc-expanded').waitFor({ state: 'detached' });
    await frame.getByRole('button', { name: 'Скрыть' }).click();
    await frame.waitFor({ state: 'detached' });
    await room(boris).getByRole('heading', { name: 'Комната в эфире' }).waitFor();

    // the sharer stops: the stream leaves vera's stage
    await room(alice).getByRole('button', { name: 'Завершить демонстрацию' }).click();
    await room(alice).getByRole('button', { name: 'Показать экран' }).waitFor(WAIT);
    await streamFrames(vera).waitFor({ state: 'detached', ...WAIT });
  });

  it('moving to a text channel keeps the room audible, and the dock returns to it', async () => {
    await tree(boris).getByRole('button', { name: new RegExp(TEXT_CHANNEL) }).click();
    await boris.getByLabel('Текст сообщения').waitFor();
    expect(await room(boris).count()).toBe(0);
    await hears(boris);
    await connectionDock(boris).getByRole('button', { name: new RegExp(VOICE_CHANNEL) }).click();
    await expect.poll(() => tiles(boris).count(), WAIT).toBe(3);
    expect(query(boris).get('mode')).toBe('voice');
  });

  it('a reload on the voice view joins the room again', async () => {
    await alice.reload();
    await tileOf(alice, DEMO.alice.displayName).waitFor(WAIT);
    await expect.poll(() => tiles(alice).count(), WAIT).toBe(3);
    expect(query(alice).get('mode')).toBe('voice');
    // the flags start off after a reload
    await profileDock(alice).getByRole('button', { name: 'Включить микрофон' }).waitFor();
    await tileOf(boris, DEMO.alice.displayName).filter({ hasText: 'Без микрофона' }).waitFor(WAIT);
  });

  it('"Покинуть" leaves the room and routes back to the community', async () => {
    const communityId = query(boris).get('communityId');
    await room(boris).getByRole('button', { name: 'Покинуть' }).click();
    await boris.waitForURL((url) => url.searchParams.get('mode') === 'community');
    expect(query(boris).get('communityId')).toBe(communityId);
    expect(query(boris).get('channelId')).toBeNull();
    await connectionDock(boris).waitFor({ state: 'detached' });
    await expect.poll(() => tiles(alice).count(), WAIT).toBe(2);
  });

  it('people coming and going do not cut the connection of those who stay', async () => {
    await profileDock(vera).getByRole('button', { name: 'Включить микрофон' }).click();
    await installAudioMeter(boris);
    for (let visit = 0; visit < 5; visit += 1) {
      await voiceRow(boris).click();
      await tileOf(boris, DEMO.boris.displayName).waitFor(WAIT);
      // a stayer whose connection dropped is heard only after a full rejoin, and says so
      await hears(boris);
      await connectionDock(boris).getByRole('button', { name: 'Отключиться от голосового канала' }).click();
      await expect.poll(() => tiles(alice).count(), WAIT).toBe(2);
    }
    expect([...lostConnectionReports(alice), ...lostConnectionReports(vera)]).toEqual([]);
  });
});
