// People who join a voice room where somebody already speaks: each of them
// must hear that person from the subscriptions the room makes as they join,
// with nothing published afterwards to set off another negotiation.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, it } from 'vitest';
import { accessToken, launchChromium, startMediaServer, type MediaServer } from '../media/harness';
import { installAudioMeter } from './audioMeter';
import { bundleForPage } from './bundle';

const ROOM = 'late-joiners-e2e';
const JOINERS = 6;
const WAIT = { timeout: 30_000, polling: 100 };

let media: MediaServer;
let browser: Browser;
let site: { server: Server; url: string };
let script: string;

/** A page in the room with the microphone as given; `window.heard()` gives the loudest received level since the last reading. */
async function join(identity: string, microphone: boolean): Promise<Page> {
  const page = await (await browser.newContext()).newPage();
  await page.goto(site.url);
  await page.addScriptTag({ content: script });
  await installAudioMeter(page);
  const token = accessToken(identity, { room: ROOM, roomJoin: true, canPublish: true, canSubscribe: true, canPublishData: true });
  await page.evaluate(
    async ({ identity, url, token, microphone }) => {
      const scope = window as unknown as { OstrelRoom: any; room: any };
      scope.room = new scope.OstrelRoom.VoiceRoom({
        selfIdentity: identity,
        requestGrant: async () => ({ url, token, canSpeak: true, screenShareAvailable: false }),
        announceShare: async () => undefined,
        createRoom: scope.OstrelRoom.createLivekitRoom,
        flags: { microphone, deafened: false },
        preferences: { inputDeviceId: 'default', outputDeviceId: 'default', inputMode: 'voice', noiseSuppression: 0 },
        knownOccupants: [],
        reports: { occupants: () => undefined, states: () => undefined, speaking: () => undefined, microphoneOff: () => undefined },
      });
      await scope.room.start();
    },
    { identity, url: media.url, token, microphone },
  );
  return page;
}

beforeAll(async () => {
  script = await bundleForPage('e2e/voice/roomEntry.ts', 'OstrelRoom');
  media = await startMediaServer();
  const server = createServer((_request, response) => {
    response.writeHead(200, { 'content-type': 'text/html' });
    response.end('<!doctype html><html><head><title>room</title></head><body></body></html>');
  });
  await new Promise<void>((ready) => server.listen(0, '127.0.0.1', ready));
  site = { server, url: `http://127.0.0.1:${(server.address() as AddressInfo).port}/` };
  browser = await launchChromium();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await new Promise<void>((done) => (site ? site.server.close(() => done()) : done()));
  await media?.stop();
});

describe('joining a room where somebody already speaks', () => {
  it(`each of ${JOINERS} people joining one after another hears the speaker`, async () => {
    const speaker = await join('speaker', true);
    await speaker.waitForFunction(() => (window as any).room.snapshot().participants[0]?.microphoneEnabled === true, undefined, WAIT);
    const silent: string[] = [];
    for (let index = 1; index <= JOINERS; index += 1) {
      const listener = await join(`listener-${index}`, false);
      try {
        await listener.waitForFunction(() => (window as any).heard() > 0.01, undefined, WAIT);
      } catch {
        silent.push(`listener-${index}`);
      }
      await listener.evaluate(() => (window as any).room.dispose());
      await listener.context().close();
    }
    if (silent.length > 0) throw new Error(`silent after joining: ${silent.join(', ')}`);
  });
});
