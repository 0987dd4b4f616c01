// A subscriber connection whose data channels the client has closed, while
// it carries a track: the next track to forward must neither bring the server
// down nor leave that client deaf. Once no data channel is left, webrtcbin
// leaves the data m-line out of its next offer; when that m-line came first
// (the client joined before anybody published), every track m-line after it
// shifts, which webrtcbin does not survive.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { accessToken, closeRoomRig, openRoomRig, type MediaServer } from './harness';

declare global {
  interface Window {
    LivekitClient: any;
    room: any;
    channelState: { levels: Record<string, number> };
  }
}

const ROOM = 'closed-data-channels-e2e';
let server: MediaServer;
let pages: { close(): Promise<void>; url: string };
let browser: Browser;

async function join(identity: string): Promise<Page> {
  const page = await (await browser.newContext()).newPage();
  await page.goto(pages.url);
  await page.evaluate(
    async ({ url, token }) => {
      const LK = window.LivekitClient;
      const state = { levels: {} as Record<string, number> };
      window.channelState = state;
      const room = new LK.Room({ adaptiveStream: false, dynacast: false });
      window.room = room;
      room.on(LK.RoomEvent.TrackSubscribed, (track: any, _publication: any, participant: any) => {
        if (track.kind === 'audio') window.meterTrack(track, state, participant.identity);
      });
      await room.connect(url, token);
      await window.meterAudio.resume();
      await room.localParticipant.setMicrophoneEnabled(true);
    },
    { url: server.url, token: accessToken(identity, { room: ROOM, roomJoin: true }) },
  );
  return page;
}

const levelOf = (page: Page, speaker: string) => page.evaluate((who) => window.channelState.levels[who] ?? 0, speaker);

beforeAll(async () => {
  ({ server, pages, browser } = await openRoomRig());
});

afterAll(() => closeRoomRig({ server, pages, browser }));

describe('a client that closed the data channels of its subscriber connection', () => {
  it('keeps the server up and ends up hearing the next participant', async () => {
    const boris = await join('boris');
    const anna = await join('anna');
    await expect.poll(() => levelOf(boris, 'anna'), { timeout: 60000 }).toBeGreaterThan(0.01);

    // Boris joined first: his subscriber connection has the data m-line
    // first and Anna's audio after it.
    const closed = await boris.evaluate(async () => {
      const engine = window.room.engine;
      const channels = [0, 1].map((kind) => engine.dataChannelForKind(kind, true)).filter(Boolean) as RTCDataChannel[];
      for (const channel of channels) channel.close();
      const deadline = Date.now() + 10000;
      while (channels.some((c) => c.readyState !== 'closed') && Date.now() < deadline) {
        await new Promise((wait) => setTimeout(wait, 50));
      }
      return channels.map((c) => c.readyState);
    });
    expect(closed).toEqual(['closed', 'closed']);

    // A new track for Boris's subscriber connection.
    const carla = await join('carla');
    await expect.poll(() => levelOf(anna, 'carla'), { timeout: 60000 }).toBeGreaterThan(0.01);
    await expect.poll(() => levelOf(boris, 'carla'), { timeout: 60000 }).toBeGreaterThan(0.01);
    await expect.poll(() => levelOf(carla, 'boris'), { timeout: 60000 }).toBeGreaterThan(0.01);
    expect(server.output.join('')).not.toMatch(/assertion failed|CRITICAL/);
    expect(await boris.evaluate(() => window.room.state)).toBe('connected');
  });
});
