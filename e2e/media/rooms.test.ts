// Real livekit-client in Chromium against ostrel-media: three participants
// hear each other, exchange data with their true identities, see who speaks
// and who leaves; refused tokens fail the connect with the server's reason.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { accessToken, closeRoomRig, openRoomRig, type MediaServer } from './harness';

interface PageState {
  levels: Record<string, number>;
  data: { from: string | undefined; topic: string | undefined; text: string }[];
  left: string[];
  speakers: string[];
  reconnects: number;
}

declare global {
  interface Window {
    LivekitClient: any;
    room: any;
    state: {
      levels: Record<string, number>;
      data: PageState['data'];
      left: string[];
      speakers: Set<string>;
      reconnects: number;
    };
  }
}

const ROOM = 'voice-e2e';
let server: MediaServer;
let pages: { close(): Promise<void>; url: string };
let browser: Browser;

async function join(identity: string): Promise<Page> {
  const page = await (await browser.newContext()).newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') console.log(`[${identity}] ${message.text()}`);
  });
  await page.goto(pages.url);
  const token = accessToken(identity, { room: ROOM, roomJoin: true });
  await page.evaluate(
    async ({ url, token }) => {
      const LK = window.LivekitClient;
      const state = {
        levels: {} as Record<string, number>,
        data: [] as any[],
        left: [] as string[],
        speakers: new Set<string>(),
        reconnects: 0,
      };
      window.state = state;
      const room = new LK.Room({ adaptiveStream: false, dynacast: false });
      window.room = room;
      room.on(LK.RoomEvent.TrackSubscribed, (track: any, _publication: any, participant: any) => {
        if (track.kind !== 'audio') return;
        state.levels[participant.identity] = 0;
        window.meterTrack(track, state, participant.identity);
      });
      room.on(LK.RoomEvent.DataReceived, (payload: Uint8Array, participant: any, _kind: unknown, topic?: string) => {
        state.data.push({ from: participant?.identity, topic, text: new TextDecoder().decode(payload) });
      });
      room.on(LK.RoomEvent.Reconnecting, () => state.reconnects++);
      room.on(LK.RoomEvent.SignalReconnecting, () => state.reconnects++);
      room.on(LK.RoomEvent.ParticipantDisconnected, (participant: any) => state.left.push(participant.identity));
      room.on(LK.RoomEvent.ActiveSpeakersChanged, (speakers: any[]) => {
        for (const speaker of speakers) state.speakers.add(speaker.identity);
      });
      await room.connect(url, token);
      await window.meterAudio.resume();
      await room.localParticipant.setMicrophoneEnabled(true);
    },
    { url: server.url, token },
  );
  return page;
}

const stateOf = (page: Page): Promise<PageState> =>
  page.evaluate(() => ({
    levels: { ...window.state.levels },
    data: [...window.state.data],
    left: [...window.state.left],
    speakers: [...window.state.speakers],
    reconnects: window.state.reconnects,
  }));

beforeAll(async () => {
  ({ server, pages, browser } = await openRoomRig());
});

afterAll(() => closeRoomRig({ server, pages, browser }));

describe('a voice room served by ostrel-media', () => {
  const names = ['anna', 'boris', 'vera'] as const;
  const joined = {} as Record<(typeof names)[number], Page>;

  it('lets three participants hear each other', async () => {
    for (const name of names) joined[name] = await join(name);
    // The fake microphones beep now and then; the loudest level heard so far counts.
    for (const name of names) {
      const others = names.filter((n) => n !== name);
      await expect
        .poll(async () => {
          const { levels } = await stateOf(joined[name]);
          return Object.fromEntries(others.map((other) => [other, (levels[other] ?? 0) > 0.01]));
        }, { timeout: 60000 })
        .toEqual(Object.fromEntries(others.map((other) => [other, true])));
    }
  });

  it('shows the beeping participants as active speakers', async () => {
    await expect
      .poll(async () => (await stateOf(joined.anna)).speakers.filter((s) => s !== 'anna').length, { timeout: 15000 })
      .toBeGreaterThan(0);
  });

  it('delivers data with a topic and the true sender identity', async () => {
    await joined.anna.evaluate(async () => {
      await window.room.localParticipant.publishData(new TextEncoder().encode('{"muted":true}'), {
        reliable: true,
        topic: 'voice-state',
      });
    });
    for (const name of ['boris', 'vera'] as const) {
      await expect
        .poll(async () => (await stateOf(joined[name])).data)
        .toContainEqual({ from: 'anna', topic: 'voice-state', text: '{"muted":true}' });
    }
  });

  it('keeps every connection up without a reconnect', async () => {
    // A publisher connection that stops answering connectivity checks makes
    // the client reconnect on its own; the earlier cases could still pass.
    for (const name of names) expect((await stateOf(joined[name])).reconnects, name).toBe(0);
  });

  it('shows the others a mute and an unmute', async () => {
    const borisMutedFor = (page: Page) =>
      page.evaluate(() => {
        const boris = [...window.room.remoteParticipants.values()].find((p: any) => p.identity === 'boris');
        const microphone = [...(boris?.trackPublications.values() ?? [])].find((t: any) => t.source === 'microphone');
        return microphone ? microphone.isMuted : null;
      });
    await joined.boris.evaluate(() => window.room.localParticipant.setMicrophoneEnabled(false));
    await expect.poll(() => borisMutedFor(joined.anna)).toBe(true);
    await expect.poll(() => borisMutedFor(joined.vera)).toBe(true);
    await joined.boris.evaluate(() => window.room.localParticipant.setMicrophoneEnabled(true));
    await expect.poll(() => borisMutedFor(joined.anna)).toBe(false);
  });

  it('tells the others within 2 s when somebody leaves', async () => {
    await joined.vera.evaluate(() => window.room.disconnect());
    await Promise.all(
      (['anna', 'boris'] as const).map((name) =>
        expect.poll(async () => (await stateOf(joined[name])).left, { timeout: 2000, interval: 100 }).toContain('vera'),
      ),
    );
  });

  it('answers the RoomService calls with a server token', async () => {
    const call = async (method: string, body: object, token = accessToken('service', { room: ROOM, roomAdmin: true, roomList: true })) => {
      const response = await fetch(`${server.httpUrl}/twirp/livekit.RoomService/${method}`, {
        method: 'POST',
        headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
        body: JSON.stringify(body),
      });
      return { status: response.status, body: (await response.json()) as any };
    };
    const rooms = await call('ListRooms', {});
    expect(rooms.body.rooms.map((r: any) => r.name)).toEqual([ROOM]);

    const listed = await call('ListParticipants', { room: ROOM });
    expect(listed.status).toBe(200);
    const byIdentity = Object.fromEntries(listed.body.participants.map((p: any) => [p.identity, p]));
    expect(Object.keys(byIdentity).sort()).toEqual(['anna', 'boris']);
    const microphone = byIdentity.boris.tracks.find((t: any) => t.source === 'MICROPHONE');
    expect(microphone).toMatchObject({ muted: false });

    const elsewhere = accessToken('service', { room: 'another-room', roomAdmin: true });
    expect((await call('ListParticipants', { room: ROOM }, elsewhere)).status).toBe(403);

    const muted = await call('MutePublishedTrack', { room: ROOM, identity: 'boris', trackSid: microphone.sid, muted: true });
    expect(muted.status).toBe(200);
    await expect
      .poll(() =>
        joined.anna.evaluate((sid) => {
          const boris = [...window.room.remoteParticipants.values()].find((p: any) => p.identity === 'boris');
          return boris?.trackPublications.get(sid)?.isMuted ?? null;
        }, microphone.sid),
      )
      .toBe(true);

    expect((await call('RemoveParticipant', { room: ROOM, identity: 'boris' })).status).toBe(200);
    await expect.poll(async () => (await stateOf(joined.anna)).left).toContain('boris');
    await expect.poll(() => joined.boris.evaluate(() => window.room.state)).toBe('disconnected');
  });
});

describe('refused tokens', () => {
  const cases = [
    { name: 'bad signature', token: () => accessToken('eve', { room: ROOM, roomJoin: true }, { secret: 'wrong' }), reason: 'invalid token signature' },
    { name: 'unknown key', token: () => accessToken('eve', { room: ROOM, roomJoin: true }, { key: 'other' }), reason: 'unknown API key' },
    { name: 'expired', token: () => accessToken('eve', { room: ROOM, roomJoin: true }, { ttlSeconds: -10, notBefore: 0 }), reason: 'token is expired' },
    { name: 'no roomJoin', token: () => accessToken('eve', { room: ROOM }), reason: 'token has no permission to join a room' },
  ];

  it.each(cases)('fails the connect with the reason: $name', async ({ token, reason }) => {
    const page = await (await browser.newContext()).newPage();
    await page.goto(pages.url);
    const message = await page.evaluate(
      async ({ url, token }) => {
        try {
          await new window.LivekitClient.Room().connect(url, token);
          return 'connected';
        } catch (error) {
          return String((error as Error).message);
        }
      },
      { url: server.url, token: token() },
    );
    expect(message).toContain(reason);
    await page.context().close();
  });
});

describe('a source outside canPublishSources', () => {
  const ROOM_SOURCES = 'sources-e2e';
  const grant = { room: ROOM_SOURCES, roomJoin: true, canPublish: true, canPublishSources: ['screen_share'] };

  it('is refused to the real client with its own reason, and nobody receives anything', async () => {
    const listener = await (await browser.newContext()).newPage();
    await listener.goto(pages.url);
    await listener.evaluate(
      async ({ url, token }) => {
        const LK = window.LivekitClient;
        const room = new LK.Room();
        window.room = room;
        (window as any).published = [];
        room.on(LK.RoomEvent.TrackPublished, (publication: any) => (window as any).published.push(publication.source));
        await room.connect(url, token);
      },
      { url: server.url, token: accessToken('listener', { room: ROOM_SOURCES, roomJoin: true }) },
    );
    const speaker = await (await browser.newContext()).newPage();
    await speaker.goto(pages.url);
    const outcome = await speaker.evaluate(
      async ({ url, token }) => {
        const room = new window.LivekitClient.Room();
        await room.connect(url, token);
        try {
          await room.localParticipant.setMicrophoneEnabled(true);
          return 'published';
        } catch (error) {
          return String((error as Error).message);
        }
      },
      { url: server.url, token: accessToken('speaker', grant) },
    );
    expect(outcome).toContain('insufficient permissions');
    await expect.poll(() => listener.evaluate(() => window.room.remoteParticipants.size)).toBe(1);
    expect(await listener.evaluate(() => (window as any).published)).toEqual([]);
    await listener.context().close();
    await speaker.context().close();
  });

  it('gets NOT_ALLOWED with its request echoed when a client asks anyway', async () => {
    const { SignalRequest, SignalResponse, TrackSource, TrackType, RequestResponse_Reason } = await import('@livekit/protocol');
    const { default: WebSocket } = await import('ws');
    const socket = new WebSocket(`${server.url}/rtc?access_token=${accessToken('asker', grant)}&auto_subscribe=1&protocol=16`);
    socket.binaryType = 'nodebuffer';
    const answers: InstanceType<typeof SignalResponse>[] = [];
    const refusal = new Promise<InstanceType<typeof SignalResponse>>((resolve, reject) => {
      socket.on('error', reject);
      socket.on('message', (data: Buffer) => {
        const response = SignalResponse.fromBinary(new Uint8Array(data));
        answers.push(response);
        if (response.message.case === 'join') {
          const request = new SignalRequest({
            message: { case: 'addTrack', value: { cid: 'mic-1', name: 'mic', type: TrackType.AUDIO, source: TrackSource.MICROPHONE } },
          });
          socket.send(request.toBinary());
        }
        if (response.message.case === 'requestResponse') resolve(response);
      });
    });
    const answer = await refusal;
    socket.terminate();
    expect(answer.message.case).toBe('requestResponse');
    const value = answer.message.value as any;
    expect(value.reason).toBe(RequestResponse_Reason.NOT_ALLOWED);
    expect(value.request.case).toBe('addTrack');
    expect(value.request.value.cid).toBe('mic-1');
    expect(answers.some((a) => a.message.case === 'trackPublished')).toBe(false);
  });
});
