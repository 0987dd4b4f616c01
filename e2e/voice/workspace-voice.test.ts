// Voice rooms in the workspace as people use it, in Chromium with fake
// devices: the service grants the rooms, the media server carries the media.
// Each join costs seconds, so the cases run as one long meeting.
import { existsSync } from 'node:fs';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { serviceBinary } from '../browser/harness';
import {
  COMMUNITY,
  DEMO,
  TEXT_CHANNEL,
  VOICE_CHANNEL,
  hears,
  installAudioMeter,
  playbackVolumes,
  startVoiceRig,
  type VoiceRig,
} from './serviceRig';

const mediaBinary = process.env.OSTREL_MEDIA_BIN ?? 'build/media/ostrel-media';
const ready = existsSync(serviceBinary()) && existsSync(mediaBinary);
const WAIT = { timeout: 30_000 };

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
    const line = await tileOf(alice, DEMO.boris.displayName).locator('small').textContent();
    expect(line).toMatch(/^Микрофон включён · (excellent|good|poor|lost|unknown)$/);
  });
});
