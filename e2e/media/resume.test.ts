// The client's signalling socket is cut while its peer connections live: the
// real livekit-client resumes the same session over a new socket and keeps
// hearing and being heard, and the others never see it leave. Once the
// server's grace for that session is over, the client's resume is refused and
// its full rejoin works instead.
import { createConnection, createServer, type Server, type Socket } from 'node:net';
import type { AddressInfo } from 'node:net';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { accessToken, launchChromium, startMediaServer, startPageServer, type MediaServer } from './harness';

declare global {
  interface Window {
    LivekitClient: any;
    room: any;
    resumeState: { levels: Record<string, number>; joined: string[]; left: string[]; reconnects: number };
  }
}

const ROOM = 'resume-e2e';
// Long enough for the client's first few resume attempts (its back-off) on a
// loaded machine, short enough to wait out.
const GRACE_MS = 15000;

/** A TCP relay in front of the media server's port that can cut what passes and refuse new connections. */
interface Relay {
  url: string;
  cut(): void;
  refuse(refusing: boolean): void;
  close(): Promise<void>;
}

async function startRelay(targetPort: number): Promise<Relay> {
  const open = new Set<Socket>();
  let refusing = false;
  const server: Server = createServer((client) => {
    if (refusing) return void client.destroy();
    const upstream = createConnection({ host: '127.0.0.1', port: targetPort });
    open.add(client).add(upstream);
    client.pipe(upstream).pipe(client);
    const end = () => {
      client.destroy();
      upstream.destroy();
      open.delete(client);
      open.delete(upstream);
    };
    client.on('error', end).on('close', end);
    upstream.on('error', end).on('close', end);
  });
  await new Promise<void>((ready) => server.listen(0, '127.0.0.1', ready));
  const { port } = server.address() as AddressInfo;
  return {
    url: `ws://127.0.0.1:${port}`,
    // Both ends just lose the connection: no WebSocket close frame either way.
    cut: () => {
      for (const socket of open) socket.destroy();
      open.clear();
    },
    refuse: (value) => void (refusing = value),
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

let server: MediaServer;
let relay: Relay;
let pages: { close(): Promise<void>; url: string };
let browser: Browser;

async function join(identity: string, url: string): Promise<Page> {
  const page = await (await browser.newContext()).newPage();
  await page.goto(pages.url);
  await page.evaluate(
    async ({ url, token }) => {
      const LK = window.LivekitClient;
      const state = { levels: {} as Record<string, number>, joined: [] as string[], left: [] as string[], reconnects: 0 };
      window.resumeState = state;
      const room = new LK.Room({ adaptiveStream: false, dynacast: false });
      window.room = room;
      room.on(LK.RoomEvent.TrackSubscribed, (track: any, _publication: any, participant: any) => {
        if (track.kind === 'audio') window.meterTrack(track, state, participant.identity);
      });
      room.on(LK.RoomEvent.ParticipantConnected, (participant: any) => state.joined.push(participant.identity));
      room.on(LK.RoomEvent.ParticipantDisconnected, (participant: any) => state.left.push(participant.identity));
      room.on(LK.RoomEvent.SignalReconnecting, () => state.reconnects++);
      room.on(LK.RoomEvent.Reconnecting, () => state.reconnects++);
      await room.connect(url, token);
      await window.meterAudio.resume();
      await room.localParticipant.setMicrophoneEnabled(true);
    },
    { url, token: accessToken(identity, { room: ROOM, roomJoin: true }) },
  );
  return page;
}

const observe = (page: Page) =>
  page.evaluate(() => ({
    state: window.room.state as string,
    sid: window.room.localParticipant.sid as string,
    levels: { ...window.resumeState.levels },
    joined: [...window.resumeState.joined],
    left: [...window.resumeState.left],
    reconnects: window.resumeState.reconnects,
  }));

/** The ICE user fragments of the publisher connection's offer (the client's) and answer (the server's). */
const publisherIce = (page: Page) =>
  page.evaluate(() => {
    const publisher = window.room.engine.pcManager.publisher;
    const ufrag = (sdp: string | undefined) => /a=ice-ufrag:(\S+)/.exec(sdp ?? '')?.[1];
    return {
      client: ufrag(publisher.getLocalDescription()?.sdp),
      server: ufrag(publisher.getRemoteDescription()?.sdp),
    };
  });

/** Forgets the loudest level heard so far, so that what counts next is heard from now on. */
const forgetLevels = (page: Page) => page.evaluate(() => void (window.resumeState.levels = {}));

/** Waits until `listener` hears `speaker` (the fake microphones beep now and then). */
const hears = (listener: Page, speaker: string) =>
  expect.poll(async () => ((await observe(listener)).levels[speaker] ?? 0) > 0.01, { timeout: 60000 }).toBe(true);

/** Calls the server's RoomService with a server token. */
async function roomService(method: string, body: object): Promise<any> {
  const response = await fetch(`${server.httpUrl}/twirp/livekit.RoomService/${method}`, {
    method: 'POST',
    headers: {
      authorization: `Bearer ${accessToken('service', { room: ROOM, roomAdmin: true, roomList: true })}`,
      'content-type': 'application/json',
    },
    body: JSON.stringify(body),
  });
  expect(response.status).toBe(200);
  return response.json();
}

const microphoneOf = async (identity: string) => {
  const { participants } = await roomService('ListParticipants', { room: ROOM });
  const participant = participants.find((p: any) => p.identity === identity);
  return participant?.tracks.find((t: any) => t.source === 'MICROPHONE') as { sid: string; muted?: boolean } | undefined;
};

/** Whether `page` sees `identity`'s track `sid` muted (null: not known there). */
const seesMuted = (page: Page, identity: string, sid: string) =>
  page.evaluate(
    ({ identity, sid }) => {
      const remote = [...window.room.remoteParticipants.values()].find((p: any) => p.identity === identity);
      return remote?.trackPublications.get(sid)?.isMuted ?? null;
    },
    { identity, sid },
  );

beforeAll(async () => {
  server = await startMediaServer(['--resume-grace-ms', String(GRACE_MS)]);
  relay = await startRelay(Number(new URL(server.url).port));
  pages = await startPageServer();
  browser = await launchChromium();
});

afterAll(async () => {
  if (process.env.OSTREL_MEDIA_LOG) console.log(server?.output.join(''));
  await browser?.close();
  await pages?.close();
  await relay?.close();
  await server?.stop();
});

describe('a participant whose signalling socket is cut', () => {
  let anna: Page;
  let boris: Page;

  it('resumes its session: still connected, hearing and heard, and the other saw no leave or join', async () => {
    anna = await join('anna', server.url);
    boris = await join('boris', relay.url);
    await hears(anna, 'boris');
    await hears(boris, 'anna');
    const before = await observe(boris);
    const iceBefore = await publisherIce(boris);

    relay.cut();
    await expect.poll(async () => (await observe(boris)).reconnects).toBeGreaterThan(0);
    await expect.poll(async () => (await observe(boris)).state, { timeout: 30000 }).toBe('connected');
    await forgetLevels(anna);
    await forgetLevels(boris);
    await hears(anna, 'boris');
    await hears(boris, 'anna');

    const after = await observe(boris);
    expect(after.sid, 'the same session, not a new participant').toBe(before.sid);
    // The client restarted ICE on its publisher connection when it resumed,
    // and the server answered that offer with fresh credentials of its own:
    // the connection carried on over the restarted ICE.
    const iceAfter = await publisherIce(boris);
    expect(iceAfter.client).toBeDefined();
    expect(iceAfter.client).not.toBe(iceBefore.client);
    expect(iceAfter.server).toBeDefined();
    expect(iceAfter.server, 'the server restarts its side of ICE too').not.toBe(iceBefore.server);
    // The client's next offer is answered with the restarted credentials,
    // not webrtcbin's first ones, which would break the connection again.
    const answered = () => boris.evaluate(() => window.room.engine.pcManager.publisher.getRemoteDescription()?.sdp);
    const lastAnswer = await answered();
    await boris.evaluate(() => window.room.engine.negotiate());
    await expect.poll(answered).not.toBe(lastAnswer);
    expect(await publisherIce(boris)).toEqual(iceAfter);
    await forgetLevels(anna);
    await hears(anna, 'boris');
    const seenByAnna = await observe(anna);
    expect(seenByAnna.left).not.toContain('boris');
    expect(seenByAnna.joined.filter((name) => name === 'boris')).toHaveLength(1);
    expect(seenByAnna.reconnects).toBe(0);
  });

  it('catches up on resume with what happened while its socket was gone', async () => {
    const before = await observe(boris);
    relay.refuse(true);
    relay.cut();
    await expect.poll(async () => (await observe(boris)).reconnects).toBeGreaterThan(before.reconnects);
    await anna.evaluate(() => window.room.localParticipant.setMicrophoneEnabled(false));
    await expect.poll(async () => (await microphoneOf('anna'))?.muted).toBe(true);
    relay.refuse(false);

    const microphone = (await microphoneOf('anna'))!;
    await expect.poll(() => seesMuted(boris, 'anna', microphone.sid), { timeout: 30000 }).toBe(true);
    await expect.poll(async () => (await observe(boris)).state).toBe('connected');
    expect((await observe(boris)).sid).toBe(before.sid);

    await anna.evaluate(() => window.room.localParticipant.setMicrophoneEnabled(true));
    await expect.poll(() => seesMuted(boris, 'anna', microphone.sid)).toBe(false);
    await forgetLevels(boris);
    await hears(boris, 'anna');
    expect((await observe(anna)).left).not.toContain('boris');
  });

  it('rejoins in full once the grace is over, and the rejoined session works', async () => {
    const before = await observe(boris);
    relay.refuse(true);
    relay.cut();
    // The session ends for the others when the grace is over.
    await expect.poll(async () => (await observe(anna)).left, { timeout: GRACE_MS + 20000 }).toContain('boris');
    relay.refuse(false);

    await expect.poll(async () => (await observe(boris)).state, { timeout: 60000 }).toBe('connected');
    await expect.poll(async () => (await observe(anna)).joined.filter((name) => name === 'boris').length).toBe(2);
    expect((await observe(boris)).sid, 'a new session').not.toBe(before.sid);
    await forgetLevels(anna);
    await forgetLevels(boris);
    await hears(anna, 'boris');
    await hears(boris, 'anna');
  });
});
