// @vitest-environment node
import { createServer, type Server as HttpServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { Server, type Socket as ServerSocket } from 'socket.io';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

// The request pipeline is replaced by a small stand-in: the gateway only
// reads the token and asks for a renewal.
type Outcome = 'renewed' | 'refused' | 'unavailable' | 'stale';
const session = vi.hoisted(() => ({
  origin: '',
  token: 'token-1' as string | null,
  refresh: (async () => 'refused') as () => Promise<Outcome>,
  refreshCalls: 0,
}));

vi.mock('./api', () => ({
  getAccessToken: () => session.token,
  setAccessToken: (token: string | null) => {
    session.token = token;
  },
  renewAccessToken: () => {
    session.refreshCalls += 1;
    return session.refresh();
  },
  refreshAccessToken: async () => {
    session.refreshCalls += 1;
    return (await session.refresh()) === 'renewed';
  },
}));
vi.mock('./config', () => ({
  get API_ORIGIN() {
    return session.origin;
  },
}));

const { AUTH_ERROR_RECONNECT_MS, connectGateway, closeGateway, currentGatewaySocket, GATEWAY_OPTIONS, reconnectDelay } =
  await import('./gateway');

interface ServerConnection {
  socket: ServerSocket;
  token: unknown;
  events: Array<[string, unknown]>;
  at: number;
}

let http: HttpServer;
let server: Server;
let connections: ServerConnection[];
let engineConnections: number;
let refuse: boolean;
// Tokens the service no longer accepts, and how many namespace connects it leaves unanswered.
let expired: Set<string>;
let hangConnects: number;
let namespaceRequests: Array<{ token: unknown; at: number }>;

beforeAll(async () => {
  http = createServer();
  server = new Server(http, { cors: { origin: '*' } });
  server.engine.on('connection', () => {
    engineConnections += 1;
  });
  const realtime = server.of('/realtime');
  realtime.use((socket, next) => {
    const token: unknown = socket.handshake.auth.token;
    namespaceRequests.push({ token, at: Date.now() });
    if (hangConnects > 0) {
      hangConnects -= 1;
      return; // never answered
    }
    if (refuse || (typeof token === 'string' && expired.has(token))) next(new Error('Invalid or expired token'));
    else next();
  });
  realtime.on('connection', (socket) => {
    const entry: ServerConnection = { socket, token: socket.handshake.auth.token, events: [], at: Date.now() };
    socket.onAny((event: string, payload: unknown) => entry.events.push([event, payload]));
    connections.push(entry);
  });
  await new Promise<void>((resolve) => http.listen(0, '127.0.0.1', resolve));
  session.origin = `http://127.0.0.1:${(http.address() as AddressInfo).port}`;
});

afterAll(async () => {
  await new Promise<void>((resolve) => server.close(() => resolve()));
});

beforeEach(() => {
  connections = [];
  engineConnections = 0;
  refuse = false;
  expired = new Set();
  hangConnects = 0;
  namespaceRequests = [];
  session.token = 'token-1';
  session.refresh = async () => 'refused';
  session.refreshCalls = 0;
});

afterEach(() => {
  closeGateway();
  server.of('/realtime').disconnectSockets(true);
});

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

function nextEvent(event: string): Promise<unknown> {
  return new Promise((resolve) => {
    const gateway = connectGateway();
    const handler = (payload?: unknown) => {
      gateway.off(event, handler);
      resolve(payload);
    };
    gateway.on(event, handler);
  });
}

// Library internals the policy is read from.
interface Backoff {
  attempts: number;
  duration(): number;
}
function managerOf() {
  const socket = currentGatewaySocket();
  if (!socket) throw new Error('no gateway socket');
  return socket.io as unknown as {
    backoff: Backoff;
    reconnectionDelay(): number;
    reconnectionDelayMax(): number;
    randomizationFactor(): number;
    reconnectionAttempts(): number;
    timeout(): number | false;
  };
}

/** The reconnection delay as the product's policy states it. */
function policyDelay(attempt: number, random: number): number {
  const base = 800 * 2 ** attempt;
  const deviation = Math.floor(random * 0.5 * base);
  const delay = Math.floor(random * 10) % 2 === 0 ? base - deviation : base + deviation;
  return Math.floor(Math.min(delay, 30000));
}

describe('connectGateway', () => {
  it('makes one connection for screens that ask while it is being established, carrying the token', async () => {
    const first = connectGateway();
    const second = connectGateway();
    expect(second).toBe(first);
    // A third screen asks just after the transport opened, while the
    // namespace request is on its way.
    let third: unknown;
    currentGatewaySocket()!.io.once('open', () => {
      third = connectGateway();
    });
    await vi.waitFor(() => expect(first.connected).toBe(true));
    expect(third).toBe(first);
    connectGateway();
    await sleep(200);
    expect(connections).toHaveLength(1);
    expect(engineConnections).toBe(1);
    expect(connections[0]!.token).toBe('token-1');
  });

  it('sends a null token when none is held', async () => {
    session.token = null;
    connectGateway();
    await vi.waitFor(() => expect(connections).toHaveLength(1));
    expect(connections[0]!.token).toBeNull();
  });

  it('uses the library back-off with the product policy', async () => {
    connectGateway();
    const manager = managerOf();
    expect(manager.reconnectionDelay()).toBe(800);
    expect(manager.reconnectionDelayMax()).toBe(30000);
    expect(manager.randomizationFactor()).toBe(0.5);
    expect(manager.reconnectionAttempts()).toBe(Infinity);
    expect(manager.timeout()).toBe(20000);
    expect(GATEWAY_OPTIONS.reconnectionDelay).toBe(800);

    const cases: Array<[attempt: number, random: number]> = [];
    for (const attempt of [0, 1, 2, 3, 4, 5, 6, 10, 40])
      for (const random of [0, 0.05, 0.1, 0.25, 0.5, 0.75, 0.99, 0.999999]) cases.push([attempt, random]);
    const spy = vi.spyOn(Math, 'random');
    try {
      for (const [attempt, random] of cases) {
        spy.mockReturnValue(random);
        manager.backoff.attempts = attempt;
        const delay = manager.backoff.duration();
        expect(delay, `attempt ${attempt}, r ${random}`).toBe(policyDelay(attempt, random));
        expect(delay).toBeLessThanOrEqual(30000);
        if (attempt === 0) {
          expect(delay).toBeGreaterThanOrEqual(400);
          expect(delay).toBeLessThanOrEqual(1200);
        }
      }
      // growth: later attempts wait longer until the cap
      spy.mockReturnValue(0);
      const grown = [0, 1, 2, 3, 4, 5, 6].map((attempt) => {
        manager.backoff.attempts = attempt;
        return manager.backoff.duration();
      });
      expect(grown).toEqual([800, 1600, 3200, 6400, 12800, 25600, 30000]);
    } finally {
      spy.mockRestore();
      manager.backoff.attempts = 0;
    }
  });

  it('reconnects after a lost transport within the first delay, resets the counter, and delivers what was emitted meanwhile before the new subscribe', async () => {
    const channelId = '6f1c1f4e-3b5a-4c1e-9a57-0d3b2f8e9a10';
    const gateway = connectGateway();
    let connects = 0;
    const onConnect = () => {
      connects += 1;
      gateway.emit('channel:subscribe', { channelId });
    };
    const onDisconnect = () => gateway.emit('typing:set', { channelId, active: true });
    gateway.on('connect', onConnect);
    gateway.on('disconnect', onDisconnect);
    try {
      await vi.waitFor(() => expect(connects).toBe(1));
      const manager = managerOf();
      const delays: number[] = [];
      const duration = manager.backoff.duration.bind(manager.backoff);
      manager.backoff.duration = () => {
        const delay = duration();
        delays.push(delay);
        return delay;
      };

      const lostAt = Date.now();
      connections[0]!.socket.conn.close(); // the transport drops, not a namespace disconnect
      await vi.waitFor(() => expect(connects).toBe(2), { timeout: 10000 });
      const waited = Date.now() - lostAt;

      expect(delays).toHaveLength(1);
      expect(delays[0]).toBeGreaterThanOrEqual(400);
      expect(delays[0]).toBeLessThanOrEqual(1200);
      expect(waited).toBeGreaterThanOrEqual(delays[0]! - 20);
      expect(manager.backoff.attempts).toBe(0);

      expect(connections).toHaveLength(2);
      await vi.waitFor(() => expect(connections[1]!.events).toHaveLength(2));
      expect(connections[1]!.events).toEqual([
        ['typing:set', { channelId, active: true }],
        ['channel:subscribe', { channelId }],
      ]);
    } finally {
      gateway.off('connect', onConnect);
      gateway.off('disconnect', onDisconnect);
    }
  });

  it('on auth:expiring renews and connects again with the new token; a failed renewal leaves the connection alone', async () => {
    const gateway = connectGateway();
    await vi.waitFor(() => expect(gateway.connected).toBe(true));

    // failed renewal: same connection still carries events
    session.refresh = async () => 'refused';
    connections[0]!.socket.emit('auth:expiring', {});
    await vi.waitFor(() => expect(session.refreshCalls).toBe(1));
    const pong = nextEvent('presence:changed');
    connections[0]!.socket.emit('presence:changed', { userId: 'u', presence: 'ONLINE' });
    expect(await pong).toEqual({ userId: 'u', presence: 'ONLINE' });
    expect(connections).toHaveLength(1);
    expect(connections[0]!.socket.connected).toBe(true);

    // successful renewal: a fresh connect request with the new token
    session.refresh = async () => {
      session.token = 'token-2';
      return 'renewed';
    };
    connections[0]!.socket.emit('auth:expiring', {});
    await vi.waitFor(() => expect(connections).toHaveLength(2));
    expect(connections[1]!.token).toBe('token-2');
    await vi.waitFor(() => expect(gateway.connected).toBe(true));
    expect(connections[0]!.socket.connected).toBe(false);
  });

  it.each([
    ['is kept', false, 1],
    ['is closed before the delay ends (no connect)', true, 0],
  ])('after auth:error and a renewal, connects again 500 ms later when the connection %s', async (_name, closeMeanwhile, expectedNew) => {
    const gateway = connectGateway();
    await vi.waitFor(() => expect(gateway.connected).toBe(true));
    let renewedAt = 0;
    session.refresh = async () => {
      session.token = 'token-3';
      renewedAt = Date.now();
      return 'renewed';
    };
    const socket = currentGatewaySocket()!;
    const first = connections[0]!.socket;
    first.emit('auth:error', { message: 'expired' });
    first.disconnect(true);
    await vi.waitFor(() => expect(renewedAt).toBeGreaterThan(0));
    if (closeMeanwhile) closeGateway();
    // The reconnect waits on a timer started once the renewal answered; a timer
    // of the same length started after that one runs after it.
    await new Promise((resolve) => setTimeout(resolve, AUTH_ERROR_RECONNECT_MS));
    expect(socket.active, 'a connect is on its way').toBe(expectedNew === 1);
    if (expectedNew) {
      await vi.waitFor(() => expect(connections).toHaveLength(2));
      expect(connections[1]!.token).toBe('token-3');
      expect(connections[1]!.at - renewedAt).toBeGreaterThanOrEqual(AUTH_ERROR_RECONNECT_MS - 50);
    }
    expect(connections).toHaveLength(1 + expectedNew);
  });

  it('after the token expired during an outage, a refused reconnect renews and connects with the new token', async () => {
    const gateway = connectGateway();
    let connects = 0;
    const onConnect = () => (connects += 1);
    gateway.on('connect', onConnect);
    try {
      await vi.waitFor(() => expect(connects).toBe(1));
      session.refresh = async () => {
        session.token = 'token-2';
        return 'renewed';
      };
      expired.add('token-1');
      connections[0]!.socket.conn.close(); // the outage
      await vi.waitFor(() => expect(connects).toBe(2), { timeout: 10000 });
      expect(namespaceRequests.map((request) => request.token)).toEqual(['token-1', 'token-1', 'token-2']);
      expect(session.refreshCalls).toBe(1);
      expect(connections.at(-1)!.token).toBe('token-2');
      // The retry after the renewal waits the back-off's first delay.
      const [, refused, accepted] = namespaceRequests;
      expect(accepted!.at - refused!.at).toBeGreaterThanOrEqual(400 - 20);
    } finally {
      gateway.off('connect', onConnect);
    }
  });

  it('keeps retrying with a growing back-off while the renewal gets no answer, and connects once it does', async () => {
    expired.add('token-1');
    const outcomes: Outcome[] = ['unavailable', 'unavailable', 'renewed'];
    session.refresh = async () => {
      const outcome = outcomes.shift()!;
      if (outcome === 'renewed') session.token = 'token-2';
      return outcome;
    };
    const gateway = connectGateway();
    await vi.waitFor(() => expect(gateway.connected).toBe(true), { timeout: 15000 });
    expect(session.refreshCalls).toBe(3);
    expect(namespaceRequests.map((request) => request.token)).toEqual(['token-1', 'token-1', 'token-1', 'token-2']);
    const gaps = namespaceRequests.slice(1).map((request, n) => request.at - namespaceRequests[n]!.at);
    gaps.forEach((gap, attempt) => expect(gap, `attempt ${attempt}`).toBeGreaterThanOrEqual(400 * 2 ** attempt - 20));
  }, 20000);

  it('gives up a namespace connect that gets no answer within the attempt time-out, and tries again with the back-off', async () => {
    const options = GATEWAY_OPTIONS as { timeout: number };
    const timeout = options.timeout;
    options.timeout = 300;
    try {
      hangConnects = 1;
      const gateway = connectGateway();
      await vi.waitFor(() => expect(gateway.connected).toBe(true), { timeout: 5000 });
      expect(namespaceRequests).toHaveLength(2);
      const gap = namespaceRequests[1]!.at - namespaceRequests[0]!.at;
      expect(gap).toBeGreaterThanOrEqual(300 + 400 - 20);
      // The hung attempt's transport was closed, not left beside the new one.
      expect(engineConnections).toBe(2);
      await vi.waitFor(() => expect(server.engine.clientsCount).toBe(1));
    } finally {
      options.timeout = timeout;
    }
  });

  it('reconnectDelay is the library back-off', () => {
    for (const attempt of [0, 1, 2, 5, 10])
      for (const random of [0, 0.1, 0.5, 0.99]) expect(reconnectDelay(attempt, random)).toBe(policyDelay(attempt, random));
  });

  it('does not retry a refused connect request whose renewal is refused until asked again', async () => {
    refuse = true;
    // The clock is a fake one, so that a retry at any delay of the back-off
    // (at most 30 s) would have run before the checks.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const gateway = connectGateway();
    try {
      const socket = currentGatewaySocket()!;
      await vi.waitFor(() => expect(session.refreshCalls).toBe(1));
      await vi.advanceTimersByTimeAsync(GATEWAY_OPTIONS.reconnectionDelayMax);
      expect(socket.active, 'a connect is on its way').toBe(false);
      expect(engineConnections).toBe(1);
      expect(session.refreshCalls).toBe(1);
      expect(gateway.connected).toBe(false);
    } finally {
      vi.useRealTimers();
    }
    refuse = false;
    connectGateway();
    await vi.waitFor(() => expect(gateway.connected).toBe(true));
    expect(connections).toHaveLength(1);
  });

  it('keeps handlers across a replaced connection and stops delivering after off', async () => {
    const received: unknown[] = [];
    const handler = (payload?: unknown) => received.push(payload);
    const first = connectGateway();
    first.on('notification:created', handler);
    await vi.waitFor(() => expect(first.connected).toBe(true));

    closeGateway();
    expect(first.connected).toBe(false);
    session.token = 'token-4';
    const second = connectGateway();
    expect(second).not.toBe(first);
    await vi.waitFor(() => expect(second.connected).toBe(true));
    expect(connections.at(-1)!.token).toBe('token-4');

    connections.at(-1)!.socket.emit('notification:created', { title: 'a', body: 'b' });
    await vi.waitFor(() => expect(received).toEqual([{ title: 'a', body: 'b' }]));

    second.off('notification:created', handler);
    const marker = nextEvent('marker');
    connections.at(-1)!.socket.emit('notification:created', { title: 'c', body: 'd' });
    connections.at(-1)!.socket.emit('marker');
    await marker;
    expect(received).toHaveLength(1);
  });

  it('keeps delivering to the other handlers when one throws', async () => {
    const gateway = connectGateway();
    await vi.waitFor(() => expect(gateway.connected).toBe(true));
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const bad = () => {
      throw new Error('boom');
    };
    const seen: unknown[] = [];
    const good = (payload?: unknown) => seen.push(payload);
    gateway.on('typing:changed', bad);
    gateway.on('typing:changed', good);
    try {
      connections[0]!.socket.emit('typing:changed', { userId: 'x', active: true });
      await vi.waitFor(() => expect(seen).toHaveLength(1));
      expect(error).toHaveBeenCalled();
    } finally {
      gateway.off('typing:changed', bad);
      gateway.off('typing:changed', good);
      error.mockRestore();
    }
  });
});
