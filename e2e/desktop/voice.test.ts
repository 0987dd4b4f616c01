// A voice room inside the desktop host: a person signed in to the host joins
// the demo voice channel with the engine's fake microphone, and a person in
// Chromium in the same room hears them, and they hear that person back.
import { existsSync } from 'node:fs';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { signIn } from '../browser/flows';
import { serviceBinary, webUrl } from '../browser/harness';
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

async function joinVoice(page: Page, self: string): Promise<void> {
  await page.getByRole('navigation', { name: 'Сообщества' }).getByRole('button', { name: COMMUNITY }).click();
  // the pointer leaves the icon, and the voice preview beside it closes
  await page.mouse.move(700, 400);
  await page.locator('.ws-tree').getByRole('button', { name: new RegExp(VOICE_CHANNEL) }).click();
  await page.getByRole('region', { name: VOICE_CHANNEL }).locator('.vc-tile').filter({ hasText: self }).waitFor(WAIT);
  await installAudioMeter(page);
  await page.getByRole('region', { name: 'Профиль' }).getByRole('button', { name: 'Включить микрофон' }).click();
}

describe.skipIf(!ready)('a voice room in the desktop host', () => {
  let media: MediaServer;
  let rig: DesktopRig;
  let browser: Browser;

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
    await media?.stop();
  });

  it('the host joins from the channel tree; a Chromium participant hears it and is heard', async () => {
    const host = await rig.signIn(DEMO.alice);
    host.setDefaultTimeout(PAGE_TIMEOUT);
    await joinVoice(host, DEMO.alice.displayName);
    expect(new URL(host.url()).searchParams.get('mode')).toBe('voice');

    const context = await browser.newContext({ locale: 'ru-RU', viewport: { width: 1280, height: 800 } });
    context.setDefaultTimeout(PAGE_TIMEOUT);
    const guest = await context.newPage();
    await guest.goto(webUrl('/login/'));
    await signIn(guest, rig.service, DEMO.boris);
    await joinVoice(guest, DEMO.boris.displayName);

    const hostTile = guest.locator('.vc-tile').filter({ hasText: DEMO.alice.displayName });
    await hostTile.filter({ hasText: 'Микрофон включён' }).waitFor(WAIT);
    await hears(guest, 0.01, WAIT.timeout);
    await hears(host, 0.01, WAIT.timeout);
  });
});
