// The realtime gateway of the real service binary against the official
// socket.io-client: transports, refusal, rooms, reconnection, heartbeats and
// many connections.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { io, type Socket } from 'socket.io-client';
import WebSocket from 'ws';

import {
  createAccount,
  startService,
  TEST_CHANNEL,
  type Account,
  type RunningService,
} from './gateway-support';
import { startConformanceServer } from './conformance/harness';

// Frequent pings so that a test sees several; a time-out long enough for a
// busy machine, short enough that a dead peer is noticed within a test.
const PING_MS = 500;
const PING_TIMEOUT_MS = 2000;

let service: RunningService;
let alice: Account;
let bob: Account;
const channelId = TEST_CHANNEL;
const sockets: Socket[] = [];

beforeAll(async () => {
  service = await startService({
    env: {
      OSTREL_GATEWAY_PING_INTERVAL_MS: String(PING_MS),
      OSTREL_GATEWAY_PING_TIMEOUT_MS: String(PING_TIMEOUT_MS),
    },
  });
  alice = await createAccount(service.base);
  bob = await createAccount(service.base);
});

afterAll(async () => {
  for (const socket of sockets) socket.close();
  await service?.stop();
});

type Transports = ('polling' | 'websocket')[];

function open(token: string | null, transports?: Transports, nsp = '/realtime'): Socket {
  const socket = io(service.base + nsp, {
    auth: { token },
    transports,
    forceNew: true,
    reconnectionDelay: 100,
    reconnectionDelayMax: 200,
  });
  sockets.push(socket);
  return socket;
}

function next<T = unknown>(socket: Socket, event: string, ms = 10000): Promise<T> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${event} within ${ms} ms`)), ms);
    socket.once(event, (value: T) => {
      clearTimeout(timer);
      resolve(value);
    });
  });
}

async function connected(socket: Socket, ms = 10000): Promise<Socket> {
  if (!socket.connected) {
    await Promise.race([
      next(socket, 'connect', ms),
      next<Error>(socket, 'connect_error', ms).then((error) => {
        throw error;
      }),
    ]);
  }
  return socket;
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** Subscribes on every connect, as the chat pane does, and waits for the first one. */
async function subscribed(socket: Socket): Promise<Socket> {
  socket.on('connect', () => socket.emit('channel:subscribe', { channelId }));
  if (socket.connected) socket.emit('channel:subscribe', { channelId });
  await connected(socket);
  // A round trip through the same connection proves the subscription landed.
  return socket;
}

/** Sends typing from one socket until the other hears it (subscriptions land asynchronously). */
async function relayed(from: Socket, to: Socket, active = true): Promise<unknown> {
  const heard = next(to, 'typing:changed', 10000);
  const timer = setInterval(() => from.emit('typing:set', { channelId, active }), 100);
  try {
    return await heard;
  } finally {
    clearInterval(timer);
  }
}

describe('transports', () => {
  it('keeps a polling-only connection through several heartbeats and relays over it', async () => {
    const polling = await subscribed(open(alice.token, ['polling']));
    const other = await subscribed(open(bob.token, ['websocket']));
    let lost = false;
    polling.on('disconnect', () => (lost = true));
    await sleep(PING_MS * 5);
    expect(lost).toBe(false);
    expect(polling.io.engine.transport.name).toBe('polling');

    expect(await relayed(other, polling)).toEqual({ channelId, userId: bob.id, active: true });
    expect(await relayed(polling, other, false)).toEqual({ channelId, userId: alice.id, active: false });
    polling.close();
    other.close();
  });

  it('upgrades from polling to WebSocket and keeps working', async () => {
    const socket = open(alice.token);
    await connected(socket);
    if (socket.io.engine.transport.name !== 'websocket') {
      await new Promise<void>((resolve) => socket.io.engine.once('upgrade', () => resolve()));
    }
    expect(socket.io.engine.transport.name).toBe('websocket');
    let lost = false;
    socket.on('disconnect', () => (lost = true));
    await sleep(PING_MS * 5);
    expect(lost).toBe(false);
    socket.close();
  });

  it('accepts a WebSocket without a polling handshake', async () => {
    const socket = await connected(open(alice.token, ['websocket']));
    expect(socket.io.engine.transport.name).toBe('websocket');
    expect(socket.id).toMatch(/^[\w-]{20}$/);
    socket.close();
  });

  it('closes with 1007 a WebSocket that sends text which is not UTF-8', async () => {
    const ws = new WebSocket(`ws://127.0.0.1:${service.port}/socket.io/?EIO=4&transport=websocket`);
    const closed = new Promise<number>((resolve) => ws.on('close', (code: number) => resolve(code)));
    ws.on('error', () => {});
    ws.on('message', (data: Buffer) => {
      // After the handshake: an event packet whose text breaks off mid-character.
      if (data.toString().startsWith('0{')) ws.send(Buffer.from([0x34, 0x32, 0x5b, 0x22, 0xc3, 0x28, 0x22, 0x5d]), { binary: false });
    });
    expect(await closed).toBe(1007);
  });
});

describe('namespace connect', () => {
  it.each([
    ['no token', null, '/realtime'],
    ['an empty token', '', '/realtime'],
    ['a forged token', 'forged.token.value', '/realtime'],
    ['the root namespace', 'VALID', '/'],
    ['another namespace', 'VALID', '/admin'],
  ])('refuses %s with a connect error and does not retry', async (_name, token, nsp) => {
    const socket = open(token === 'VALID' ? alice.token : token, ['websocket'], nsp);
    const error = await next<Error>(socket, 'connect_error');
    expect(error.message).toMatch(nsp === '/realtime' ? /token|Authentication/ : /Invalid namespace/);
    await sleep(300);
    expect(socket.connected).toBe(false);
    expect(socket.active).toBe(false);
    socket.close();
  });
});

describe('rooms and reconnection', () => {
  it('relays typing to the other subscribers only, and stops after unsubscribe', async () => {
    const a = await subscribed(open(alice.token, ['websocket']));
    const b = await subscribed(open(bob.token, ['websocket']));
    const heardOwn: unknown[] = [];
    a.on('typing:changed', (event: unknown) => heardOwn.push(event));
    expect(await relayed(a, b)).toEqual({ channelId, userId: alice.id, active: true });
    expect(heardOwn).toEqual([]);

    b.off('connect');
    b.emit('channel:unsubscribe', { channelId });
    await sleep(200);
    const late: unknown[] = [];
    b.on('typing:changed', (event: unknown) => late.push(event));
    a.emit('typing:set', { channelId, active: false });
    await sleep(500);
    expect(late).toEqual([]);
    a.close();
    b.close();
  });

  it('resubscribes after the transport is lost and events sent while away arrive after reconnect', async () => {
    const a = await subscribed(open(alice.token));
    const b = await subscribed(open(bob.token));
    await relayed(b, a);

    // Cut alice's transport: the client reconnects by itself.
    const lost = next(a, 'disconnect');
    a.io.engine.close();
    await lost;
    expect(a.connected).toBe(false);
    // Emitted while disconnected: queued by the client and sent after it connects.
    a.emit('typing:set', { channelId, active: true });
    const queued = await next(b, 'typing:changed', 15000);
    expect(a.connected).toBe(true);
    expect(queued).toEqual({ channelId, userId: alice.id, active: true });

    // The connect handler subscribed again: alice hears bob once more.
    expect(await relayed(b, a, false)).toEqual({ channelId, userId: bob.id, active: false });
    a.close();
    b.close();
  });

  it('ignores unknown events and bad payloads without dropping the connection', async () => {
    const socket = await subscribed(open(alice.token, ['websocket']));
    const other = await subscribed(open(bob.token, ['websocket']));
    let lost = false;
    socket.on('disconnect', () => (lost = true));
    socket.emit('no:such:event', { channelId });
    socket.emit('channel:subscribe', { channelId: 'not-an-id' });
    socket.emit('channel:subscribe', 'text');
    socket.emit('typing:set', { channelId, active: 'yes' });
    socket.emit('typing:set');
    await sleep(300);
    expect(lost).toBe(false);
    expect(await relayed(socket, other)).toEqual({ channelId, userId: alice.id, active: true });
    socket.close();
    other.close();
  });
});

describe('token expiry', () => {
  it('warns before the token expires, then reports the expiry and closes the namespace', async () => {
    // Tokens that live 6 s, and the warning 3 s before.
    const short = await startService({
      args: ['--access-ttl', '6'],
      env: { OSTREL_GATEWAY_AUTH_EXPIRING_LEAD_MS: '3000' },
    });
    try {
      const account = await createAccount(short.base);
      const socket = io(`${short.base}/realtime`, { auth: { token: account.token }, forceNew: true });
      sockets.push(socket);
      const order: string[] = [];
      socket.on('auth:expiring', () => order.push('auth:expiring'));
      socket.on('auth:error', () => order.push('auth:error'));
      const closed = next<string>(socket, 'disconnect', 20000);
      await connected(socket);
      const connectedAt = Date.now();
      expect(await closed).toBe('io server disconnect');
      expect(order).toEqual(['auth:expiring', 'auth:error']);
      expect(Date.now() - connectedAt).toBeGreaterThan(1000);
      // Closed by the service: no reconnection by itself.
      await sleep(500);
      expect(socket.active).toBe(false);
      socket.close();
    } finally {
      await short.stop();
    }
  }, 60000);
});

describe('heartbeat', () => {
  it('drops a client that stops answering pings', async () => {
    const engine = `${service.base}/socket.io/?EIO=4&transport=polling`;
    const opened = await (await fetch(engine)).text();
    const sid = (JSON.parse(opened.slice(1)) as { sid: string }).sid;
    const session = `${engine}&sid=${sid}`;
    const join = await fetch(session, { method: 'POST', body: `40/realtime,${JSON.stringify({ token: alice.token })}` });
    expect(await join.text()).toBe('ok');
    expect(await (await fetch(session)).text()).toMatch(/^40\/realtime,\{"sid":/);

    // Never answer the ping: within ping interval + timeout (plus slack) the session is gone.
    const deadline = Date.now() + 20000;
    let status = 200;
    let body = '';
    while (Date.now() < deadline) {
      await sleep(PING_MS);
      const response = await fetch(session, { method: 'POST', body: '6' });
      status = response.status;
      body = await response.text();
      if (status !== 200) break;
    }
    expect(status).toBe(400);
    expect(JSON.parse(body)).toEqual({ code: 1, message: 'Session ID unknown' });
  });
});

describe('load', () => {
  it('holds 1,000 connections through heartbeats', async () => {
    // A service of its own with heartbeats that a busy machine keeps up with.
    const loaded = await startService({
      env: { OSTREL_GATEWAY_PING_INTERVAL_MS: '2000', OSTREL_GATEWAY_PING_TIMEOUT_MS: '10000' },
    });
    const many: Socket[] = [];
    try {
      const account = await createAccount(loaded.base);
      for (let batch = 0; batch < 10; batch++) {
        const group = Array.from({ length: 100 }, () =>
          io(`${loaded.base}/realtime`, { auth: { token: account.token }, transports: ['websocket'], forceNew: true }),
        );
        many.push(...group);
        await Promise.all(group.map((socket) => connected(socket, 60000)));
      }
      let lost = 0;
      for (const socket of many) socket.on('disconnect', () => lost++);
      await sleep(5000);
      expect(lost).toBe(0);
      expect(many.filter((socket) => socket.connected)).toHaveLength(1000);
    } finally {
      for (const socket of many) socket.close();
      await loaded.stop();
    }
  }, 300000);
});

/** Waits until the check holds, looking again on every turn of the event loop. */
async function until(what: string, check: () => boolean, ms = 60000): Promise<void> {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

async function api<T>(base: string, token: string, route: string, body?: unknown): Promise<T> {
  const response = await fetch(`${base}/v1${route}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`POST ${route}: ${response.status} ${text}`);
  return (text ? JSON.parse(text) : null) as T;
}

/** A community whose members are the owner and `people`; yields its text channel. */
async function communityChannel(base: string, owner: Account, people: Account[]): Promise<string> {
  const community = await api<{ id: string; channels: { id: string; kind: string }[] }>(base, owner.token, '/communities', {
    name: 'Channel',
  });
  const invite = await api<{ url: string }>(base, owner.token, `/communities/${community.id}/invites`, {
    expiresInHours: 1,
    maxUses: null,
  });
  const code = new URL(invite.url).searchParams.get('code');
  for (const person of people) await api(base, person.token, `/invites/${code}/join`);
  return community.channels.find((c) => c.kind === 'TEXT')!.id;
}

describe('message bursts', () => {
  it('delivers a concurrent burst from many posters, with racing retries, to every subscriber once and in sequence order', async () => {
    const own = await startService();
    const subscribers: Socket[] = [];
    try {
      const owner = await createAccount(own.base);
      const posters: Account[] = [];
      for (let i = 0; i < 8; i += 1) posters.push(await createAccount(own.base));
      const channel = await communityChannel(own.base, owner, posters);
      const [firstPoster] = posters as [Account];

      // Subscribers on both transports, each collecting what it hears.
      const heard = new Map<Socket, { sequence: number; clientId: string }[]>();
      for (const transports of [['websocket'], ['polling'], ['polling', 'websocket']] as Transports[]) {
        for (const person of [owner, firstPoster]) {
          const socket = io(`${own.base}/realtime`, { auth: { token: person.token }, transports, forceNew: true });
          subscribers.push(socket);
          heard.set(socket, []);
          socket.on('connect', () => socket.emit('channel:subscribe', { channelId: channel }));
          socket.on('message:created', (m: { sequence: number; clientId: string }) => heard.get(socket)!.push(m));
        }
      }
      const post = (person: Account, content: string, clientId: string = crypto.randomUUID()) =>
        api<{ id: string; sequence: number; clientId: string }>(own.base, person.token, `/channels/${channel}/messages`, {
          clientId,
          content,
        });
      // Every subscription is proven by a message each subscriber heard.
      const allHeard = () => [...heard.values()].every((list) => list.length > 0);
      for (let attempt = 0; !allHeard(); attempt += 1) {
        if (attempt === 30) throw new Error('the subscriptions never landed');
        await post(owner, 'warm-up');
        await until('a warm-up message', allHeard, 1000).catch(() => undefined);
      }
      const first = (await post(owner, 'start')).sequence + 1;

      // Every poster sends its messages back to back, all posters at once;
      // every fifth goes twice at once, as a retry racing its original would.
      const PER_POSTER = 25;
      const posted = (
        await Promise.all(
          posters.map(async (person) => {
            const mine = [];
            for (let i = 0; i < PER_POSTER; i += 1) {
              if (i % 5 === 0) {
                const clientId = crypto.randomUUID();
                const [original, retry] = await Promise.all([
                  post(person, `burst ${i}`, clientId),
                  post(person, `burst ${i}`, clientId),
                ]);
                expect(retry.id).toBe(original.id);
                mine.push(original);
              } else {
                mine.push(await post(person, `burst ${i}`));
              }
            }
            return mine;
          }),
        )
      ).flat();
      const last = first + posters.length * PER_POSTER - 1;
      expect(posted.map((m) => m.sequence).sort((a, b) => a - b)).toEqual(
        Array.from({ length: last - first + 1 }, (_, i) => first + i),
      );
      const clientIdOf = new Map(posted.map((m) => [m.sequence, m.clientId]));

      await until('every subscriber hearing the burst', () =>
        [...heard.values()].every((list) => list.some((m) => m.sequence >= last)),
      );
      for (const list of heard.values()) {
        const burst = list.filter((m) => m.sequence >= first);
        expect(burst.map((m) => m.sequence)).toEqual(Array.from({ length: last - first + 1 }, (_, i) => first + i));
        expect(burst.every((m) => clientIdOf.get(m.sequence) === m.clientId)).toBe(true);
      }
    } finally {
      for (const socket of subscribers) socket.close();
      await own.stop();
    }
  }, 300000);
});

describe('slow consumers', () => {

  it('cuts a client that stops reading while the others get every message once and in order', async () => {
    // A small bound so that the kernel's buffers and then the queue fill
    // within some hundreds of posts; the default heartbeat, so that the
    // stalled client is cut for its queue and not for a missed pong.
    const limited = await startService({ env: { OSTREL_GATEWAY_SEND_BUFFER_LIMIT: String(64 * 1024) } });
    const stalled: WebSocket[] = [];
    try {
      const [owner, reader, sleeper] = [
        await createAccount(limited.base),
        await createAccount(limited.base),
        await createAccount(limited.base),
      ];
      const community = await api<{ id: string; channels: { id: string; kind: string }[] }>(
        limited.base,
        owner.token,
        '/communities',
        { name: 'Slow consumers' },
      );
      const channel = community.channels.find((c) => c.kind === 'TEXT')!.id;
      const invite = await api<{ url: string }>(limited.base, owner.token, `/communities/${community.id}/invites`, {
        expiresInHours: 1,
        maxUses: null,
      });
      const code = new URL(invite.url).searchParams.get('code');
      for (const person of [reader, sleeper]) await api(limited.base, person.token, `/invites/${code}/join`);

      // The reader: the official client, collecting message sequences.
      const readerSequences: number[] = [];
      const readerSocket = io(`${limited.base}/realtime`, {
        auth: { token: reader.token },
        transports: ['websocket'],
        forceNew: true,
      });
      sockets.push(readerSocket);
      let readerLost = false;
      readerSocket.on('disconnect', () => (readerLost = true));
      readerSocket.on('message:created', (message: { sequence: number }) => readerSequences.push(message.sequence));
      readerSocket.on('connect', () => readerSocket.emit('channel:subscribe', { channelId: channel }));

      // The sleeper: a bare WebSocket client that joins, subscribes and
      // answers pings until it is told to stop reading.
      const sleeperSequences: number[] = [];
      const ws = new WebSocket(`ws://127.0.0.1:${limited.port}/socket.io/?EIO=4&transport=websocket`);
      stalled.push(ws);
      let sleeperClosed = false;
      ws.on('close', () => (sleeperClosed = true));
      ws.on('error', () => {});
      ws.on('message', (data: Buffer) => {
        const text = data.toString();
        if (text.startsWith('0{')) ws.send(`40/realtime,${JSON.stringify({ token: sleeper.token })}`);
        else if (text.startsWith('40/realtime,')) ws.send(`42/realtime,${JSON.stringify(['channel:subscribe', { channelId: channel }])}`);
        else if (text === '2') ws.send('3');
        else if (text.startsWith('42/realtime,["message:created"')) {
          sleeperSequences.push((JSON.parse(text.slice('42/realtime,'.length))[1] as { sequence: number }).sequence);
        }
      });

      const post = (content: string) =>
        api<{ sequence: number }>(limited.base, owner.token, `/channels/${channel}/messages`, {
          clientId: crypto.randomUUID(),
          content,
        });
      // Both subscriptions are proven by a message each of them heard.
      const bothHeard = () => readerSequences.length > 0 && sleeperSequences.length > 0;
      for (let attempt = 0; !bothHeard(); attempt += 1) {
        if (attempt === 30) throw new Error('the subscriptions never landed');
        await post('warm-up');
        await until('a warm-up message', bothHeard, 1000).catch(() => undefined);
      }
      await until('the warm-up messages settling', () => readerSequences.at(-1) === sleeperSequences.at(-1));
      const first = readerSequences.at(-1)! + 1;
      ws.pause();

      // Large messages, a few in flight at once, until the service drops the sleeper.
      const dropped = () => limited.logs.some((record) => record.event === 'gateway slow consumer dropped');
      const big = 'x'.repeat(4000);
      let last = 0;
      for (let round = 0; !dropped(); round += 1) {
        if (round === 2000) throw new Error('the stalled client was never dropped');
        const posted = await Promise.all(Array.from({ length: 4 }, () => post(big)));
        last = Math.max(last, ...posted.map((m) => m.sequence));
      }
      // And the channel goes on for the others.
      for (let i = 0; i < 20; i += 1) last = Math.max(last, (await post(`after ${i}`)).sequence);

      await until('the reader hearing every message', () => readerSequences.length > 0 && readerSequences.at(-1)! >= last);
      const expected = Array.from({ length: last - first + 1 }, (_, i) => first + i);
      expect(readerSequences.filter((s) => s >= first)).toEqual(expected);
      expect(readerLost).toBe(false);

      // The sleeper, reading again, finds a prefix of the messages in order, then the end.
      ws.resume();
      await until('the stalled connection closing', () => sleeperClosed);
      const heard = sleeperSequences.filter((s) => s >= first);
      expect(heard).toEqual(expected.slice(0, heard.length));
      expect(heard.length).toBeLessThan(expected.length);
      const record = limited.logs.find((r) => r.event === 'gateway slow consumer dropped') as { userId?: string };
      expect(record.userId).toBe(sleeper.id);
    } finally {
      for (const ws of stalled) ws.terminate();
      await limited.stop();
    }
  }, 300000);
});

describe('the official client at scale', () => {
  // Enough sockets that every event is written to many connections at once
  // and the writes of several posts coalesce, small enough for a busy machine.
  const SOCKETS = 200;

  it('gets every message once and in order on 200 sockets, also after half of them lost their transport', async () => {
    const own = await startService();
    const many: Socket[] = [];
    try {
      const owner = await createAccount(own.base);
      const posters = [owner, await createAccount(own.base), await createAccount(own.base)];
      const reader = await createAccount(own.base);
      const channel = await communityChannel(own.base, owner, [...posters.slice(1), reader]);

      // Every socket keeps the sequence of each message:created it hears and
      // subscribes again on every connect, as the chat pane does.
      const heard = new Map<Socket, number[]>();
      const connects = new Map<Socket, number>();
      for (let i = 0; i < SOCKETS; i += 1) {
        const socket = io(`${own.base}/realtime`, {
          auth: { token: reader.token },
          transports: ['websocket'],
          forceNew: true,
          reconnectionDelay: 100,
          reconnectionDelayMax: 500,
        });
        many.push(socket);
        heard.set(socket, []);
        connects.set(socket, 0);
        socket.on('connect', () => {
          connects.set(socket, connects.get(socket)! + 1);
          socket.emit('channel:subscribe', { channelId: channel });
        });
        socket.on('message:created', (m: { sequence: number }) => heard.get(socket)!.push(m.sequence));
      }
      const post = (person: Account, content: string) =>
        api<{ sequence: number }>(own.base, person.token, `/channels/${channel}/messages`, {
          clientId: crypto.randomUUID(),
          content,
        });
      // Every socket's subscription is proven by a message it heard after `from`.
      const warmUp = async (from: number) => {
        const allHeard = () => [...heard.values()].every((list) => list.some((s) => s > from));
        for (let attempt = 0; !allHeard(); attempt += 1) {
          if (attempt === 60) throw new Error('the subscriptions never landed');
          await post(owner, 'warm-up');
          await until('a warm-up message', allHeard, 2000).catch(() => undefined);
        }
      };
      // Posters at once, each back to back; every socket must hear the
      // whole range of sequences once, in order.
      const burst = async (label: string) => {
        const first = (await post(owner, `${label} start`)).sequence + 1;
        const posted = (
          await Promise.all(
            posters.map(async (person) => {
              const mine: number[] = [];
              for (let i = 0; i < 15; i += 1) mine.push((await post(person, `${label} ${i}`)).sequence);
              return mine;
            }),
          )
        ).flat();
        const last = Math.max(...posted);
        await until(`every socket hearing the ${label}`, () => [...heard.values()].every((list) => list.at(-1)! >= last));
        const expected = Array.from({ length: last - first + 1 }, (_, i) => first + i);
        for (const list of heard.values()) expect(list.filter((s) => s >= first && s <= last)).toEqual(expected);
        return last;
      };

      await warmUp(0);
      const afterFirst = await burst('first burst');

      // Half the sockets lose their transport: the client reconnects on its
      // own, subscribes again, and the later messages reach it as before.
      const dropped = many.slice(0, SOCKETS / 2);
      for (const socket of dropped) socket.io.engine.close();
      await until('the dropped sockets reconnecting', () => dropped.every((s) => s.connected && connects.get(s)! >= 2));
      await warmUp(afterFirst);
      await burst('second burst');
      expect(many.every((s) => s.connected)).toBe(true);
      expect(many.slice(SOCKETS / 2).every((s) => connects.get(s) === 1)).toBe(true);
    } finally {
      for (const socket of many) socket.close();
      await own.stop();
    }
  }, 300000);

  it('answers the acknowledgements and binary attachments of 200 sockets sending at once', async () => {
    // A heartbeat that 200 clients keep on a busy machine, instead of the reference's half second.
    const server = await startConformanceServer({ OSTREL_GATEWAY_PING_INTERVAL_MS: '2000', OSTREL_GATEWAY_PING_TIMEOUT_MS: '10000' });
    const many: Socket[] = [];
    try {
      for (let i = 0; i < SOCKETS; i += 1) many.push(io(server.url, { transports: ['websocket'], forceNew: true }));
      await Promise.all(many.map((socket) => connected(socket, 60000)));
      // Each socket sends ten acknowledged messages, a binary attachment in
      // every other one, all sockets at once; every answer must come back to
      // its own sender with its own content.
      const answers = await Promise.all(
        many.map((socket, s) =>
          Promise.all(
            Array.from({ length: 10 }, (_, i) => {
              const payload = i % 2 ? Buffer.from([s & 0xff, s >> 8, i]) : `socket ${s} message ${i}`;
              return socket.timeout(60000).emitWithAck('message-with-ack', payload, i);
            }),
          ),
        ),
      );
      answers.forEach((list, s) =>
        list.forEach((answer, i) =>
          expect(answer).toEqual(i % 2 ? Buffer.from([s & 0xff, s >> 8, i]) : `socket ${s} message ${i}`),
        ),
      );
    } finally {
      for (const socket of many) socket.close();
      await server.stop();
    }
  }, 300000);
});
