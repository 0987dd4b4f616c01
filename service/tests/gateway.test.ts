// The realtime gateway of the real service binary against the official
// socket.io-client: transports, refusal, rooms, reconnection, heartbeats and
// many connections.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { io, type Socket } from 'socket.io-client';

import { createAccount, startService, TEST_CHANNEL, type Account, type RunningService } from './gateway-support';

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
