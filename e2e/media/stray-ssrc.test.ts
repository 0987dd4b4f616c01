// RTP on an SSRC that no offer announced must not bring the server down nor
// stop the room: a publisher whose offer names other SSRCs than the ones its
// packets carry (as a crafted or broken client can send) is the fixture.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { accessToken, closeRoomRig, openRoomRig, type MediaServer } from './harness';

declare global {
  interface Window {
    LivekitClient: any;
    room: any;
    strayState: { levels: Record<string, number> };
  }
}

const ROOM = 'stray-ssrc-e2e';
let server: MediaServer;
let pages: { close(): Promise<void>; url: string };
let browser: Browser;

/**
 * Joins and publishes the microphone; `strayOffer` rewrites every SSRC in the
 * offers the client sends, so that what arrives matches none of them.
 */
async function join(identity: string, strayOffer: boolean): Promise<Page> {
  const page = await (await browser.newContext()).newPage();
  await page.goto(pages.url);
  await page.evaluate(
    async ({ url, token, strayOffer }) => {
      const LK = window.LivekitClient;
      const state = { levels: {} as Record<string, number> };
      window.strayState = state;
      const room = new LK.Room({ adaptiveStream: false, dynacast: false });
      window.room = room;
      room.on(LK.RoomEvent.TrackSubscribed, (track: any, _publication: any, participant: any) => {
        if (track.kind === 'audio') window.meterTrack(track, state, participant.identity);
      });
      await room.connect(url, token);
      if (strayOffer) {
        const client = room.engine.client;
        const sendOffer = client.sendOffer.bind(client);
        client.sendOffer = (offer: RTCSessionDescriptionInit, offerId: number) => {
          const sdp = offer.sdp!.replace(/(a=ssrc(?:-group:FID)?:)([\d ]+)/g, (_all, key: string, ssrcs: string) =>
            key + ssrcs.split(' ').map((ssrc) => String((Number(ssrc) + 7919) % 4294967296)).join(' '),
          );
          sendOffer({ type: offer.type, sdp }, offerId);
        };
      }
      await window.meterAudio.resume();
      await room.localParticipant.setMicrophoneEnabled(true);
    },
    { url: server.url, token: accessToken(identity, { room: ROOM, roomJoin: true }), strayOffer },
  );
  return page;
}

const levelOf = (page: Page, speaker: string) => page.evaluate((who) => window.strayState.levels[who] ?? 0, speaker);

beforeAll(async () => {
  ({ server, pages, browser } = await openRoomRig());
});

afterAll(() => closeRoomRig({ server, pages, browser }));

describe('a publisher whose packets carry SSRCs its offer never announced', () => {
  it('leaves the server up and the room serving the others', async () => {
    const anna = await join('anna', false);
    const stray = await join('stray', true);
    const boris = await join('boris', false);
    await expect.poll(() => levelOf(boris, 'anna'), { timeout: 60000 }).toBeGreaterThan(0.01);
    await expect.poll(() => levelOf(anna, 'boris'), { timeout: 60000 }).toBeGreaterThan(0.01);
    expect(await stray.evaluate(() => window.room.state)).toBe('connected');
    const listed = await fetch(`${server.httpUrl}/twirp/livekit.RoomService/ListParticipants`, {
      method: 'POST',
      headers: {
        authorization: `Bearer ${accessToken('service', { room: ROOM, roomAdmin: true })}`,
        'content-type': 'application/json',
      },
      body: JSON.stringify({ room: ROOM }),
    });
    expect(((await listed.json()) as any).participants.map((p: any) => p.identity).sort()).toEqual(['anna', 'boris', 'stray']);
    // Told once for the connection, not once a packet.
    expect(server.output.join('').match(/dropping RTP on SSRC/g)).toHaveLength(1);
  });
});
