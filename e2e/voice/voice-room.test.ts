// Voice rooms end to end: the interface's room logic and its media-client
// adapter in Chromium with fake devices, against the real media server. Two
// people hear each other, see who speaks, exchange their deafen state, and
// push-to-talk publishes only while Space is held.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { accessToken, launchChromium, startMediaServer, type MediaServer } from '../media/harness';
import { installAudioMeter } from './audioMeter';
import { bundleForPage } from './bundle';

const ROOM = 'voice-room-e2e';
const WAIT = { timeout: 20_000, polling: 100 };

let media: MediaServer;
let browser: Browser;
let site: { server: Server; url: string };
let script: string;
let ann: Page;
let bob: Page;

interface PageReports {
  states: Record<string, { microphoneEnabled: boolean; deafened: boolean; screenSharing: boolean }>;
  speaking: string[];
  occupants: Array<{ identity: string }>;
  microphoneOff: number;
}

declare global {
  interface Window {
    OstrelRoom: any;
    room: any;
    reports: PageReports;
    heard(): number;
    playbackVolumes(): number[];
  }
}

async function join(identity: string): Promise<Page> {
  const page = await (await browser.newContext()).newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') console.log(`[${identity}] ${message.text()}`);
  });
  await page.goto(site.url);
  await page.addScriptTag({ content: script });
  await installAudioMeter(page);
  const token = accessToken(identity, { room: ROOM, roomJoin: true, canPublish: true, canSubscribe: true, canPublishData: true });
  await page.evaluate(
    async ({ identity, url, token }) => {
      const reports: PageReports = { states: {}, speaking: [], occupants: [], microphoneOff: 0 };
      window.reports = reports;
      window.playbackVolumes = () =>
        [...document.querySelectorAll<HTMLAudioElement>('[data-voice-output] audio')].map((element) => element.volume);
      window.room = new window.OstrelRoom.VoiceRoom({
        selfIdentity: identity,
        requestGrant: async () => ({ url, token, canSpeak: true, screenShareAvailable: true }),
        announceShare: async () => undefined,
        createRoom: window.OstrelRoom.createLivekitRoom,
        flags: { microphone: false, deafened: false },
        preferences: { inputDeviceId: 'default', outputDeviceId: 'default', inputMode: 'voice', noiseSuppression: 50 },
        knownOccupants: [],
        reports: {
          occupants: (occupants: Array<{ identity: string }>) => (reports.occupants = occupants),
          states: (states: Map<string, PageReports['states'][string]>) => (reports.states = Object.fromEntries(states)),
          speaking: (identities: string[]) => (reports.speaking = identities),
          microphoneOff: () => (reports.microphoneOff += 1),
        },
      });
      await window.room.start();
    },
    { identity, url: media.url, token },
  );
  return page;
}

const microphoneOf = (page: Page, identity: string, enabled: boolean) =>
  page.waitForFunction(
    ({ identity, enabled }) => window.reports.states[identity]?.microphoneEnabled === enabled,
    { identity, enabled },
    WAIT,
  );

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
  ann = await join('ann');
  bob = await join('bob');
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await new Promise<void>((done) => (site ? site.server.close(() => done()) : done()));
  await media?.stop();
});

describe('a voice room with two people', () => {
  it('reports both participants with their connection quality', async () => {
    await ann.waitForFunction(() => window.reports.occupants.length === 2, undefined, WAIT);
    const tiles = await ann.evaluate(() =>
      window.room.snapshot().participants.map((p: { identity: string; connectionQuality: string }) => [
        p.identity,
        p.connectionQuality,
      ]),
    );
    expect(tiles.map(([identity]: string[]) => identity)).toEqual(['ann', 'bob']);
    for (const [, quality] of tiles) expect(['excellent', 'good', 'poor', 'lost', 'unknown']).toContain(quality);
  });

  it('publishes nothing until the microphone is on, then each hears the other and sees who speaks', async () => {
    expect(await bob.evaluate(() => window.reports.states.ann?.microphoneEnabled)).toBe(false);
    await ann.evaluate(() => window.room.setFlags({ microphone: true, deafened: false }));
    await bob.evaluate(() => window.room.setFlags({ microphone: true, deafened: false }));
    await microphoneOf(bob, 'ann', true);
    await microphoneOf(ann, 'bob', true);
    await bob.waitForFunction(() => window.heard() > 0.01, undefined, WAIT);
    await ann.waitForFunction(() => window.heard() > 0.01, undefined, WAIT);
    await bob.waitForFunction(() => window.reports.speaking.includes('ann'), undefined, WAIT);
  });

  it('a deafened person plays everything at volume 0 and the other side learns it', async () => {
    await bob.evaluate(() => window.room.setFlags({ microphone: false, deafened: true }));
    await ann.waitForFunction(() => window.reports.states.bob?.deafened === true, undefined, WAIT);
    await microphoneOf(ann, 'bob', false);
    await bob.waitForFunction(() => {
      const volumes = window.playbackVolumes();
      return volumes.length > 0 && volumes.every((volume) => volume === 0);
    }, undefined, WAIT);
    await bob.evaluate(() => window.room.setFlags({ microphone: false, deafened: false }));
    await ann.waitForFunction(() => window.reports.states.bob?.deafened === false, undefined, WAIT);
    await bob.waitForFunction(() => window.playbackVolumes().every((volume) => volume === 1), undefined, WAIT);
  });

  it('push-to-talk publishes only while Space is held', async () => {
    await ann.evaluate(() =>
      window.room.setPreferences({ inputDeviceId: 'default', outputDeviceId: 'default', inputMode: 'ptt', noiseSuppression: 50 }),
    );
    await microphoneOf(bob, 'ann', false);
    await ann.keyboard.down('Space');
    await microphoneOf(bob, 'ann', true);
    await ann.keyboard.up('Space');
    await microphoneOf(bob, 'ann', false);
  });

  it('a shared screen is announced, watched, muted, hidden and stopped', async () => {
    await ann.evaluate(() => {
      (window as any).announced = [];
      window.room.options.announceShare = async (active: boolean) => (window as any).announced.push(active);
    });
    await ann.evaluate(() => window.room.startShare());
    expect(await ann.evaluate(() => window.room.snapshot().notice)).toBe('');
    expect(await ann.evaluate(() => window.room.snapshot().sharing)).toBe(true);
    await bob.waitForFunction(() => window.room.snapshot().streams.some((s: any) => s.identity === 'ann'), undefined, WAIT);
    await bob.waitForFunction(() => window.reports.states.ann?.screenSharing === true, undefined, WAIT);
    const trackId = await bob.evaluate(() => window.room.snapshot().streams[0].trackId);
    await bob.evaluate((id) => window.room.toggleWatched(id), trackId);
    // The watched stream plays in a video surface with real frames.
    await bob.evaluate((id) => {
      const stream = window.room.snapshot().streams.find((s: any) => s.trackId === id);
      const video = document.createElement('video');
      video.muted = true;
      document.body.append(video);
      stream.attach(video);
      (window as any).video = video;
    }, trackId);
    await bob.waitForFunction(() => (window as any).video.videoWidth > 0, undefined, WAIT);
    await bob.evaluate(() => window.room.toggleStreamMuted('ann'));
    expect(await bob.evaluate(() => window.room.snapshot().mutedStreams.has('ann'))).toBe(true);
    await bob.evaluate((id) => window.room.hideStream(id), trackId);
    expect(await bob.evaluate(() => window.room.snapshot().watched.size)).toBe(0);
    await ann.evaluate(() => window.room.stopShare());
    await bob.waitForFunction(() => window.room.snapshot().streams.length === 0, undefined, WAIT);
    // The stop button and the unpublish each announce the end.
    await ann.waitForFunction(() => (window as any).announced.join() === 'true,false,false', undefined, WAIT);
  });

  it('leaves: the other side sees one participant', async () => {
    await bob.evaluate(() => window.room.dispose());
    await ann.waitForFunction(() => window.reports.occupants.length === 1, undefined, WAIT);
  });
});
