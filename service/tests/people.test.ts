// Friends, friend requests and user search over real HTTP, with the
// notifications and presence events seen through the official socket.io client.
import { io, type Socket } from 'socket.io-client';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';

import { signUp, startService, uniqueHandle, type Account, type Service } from './harness';

let service: Service;
const sockets: Socket[] = [];

beforeAll(async () => {
  // A short grace period before a user counts as offline keeps the test quick.
  service = await startService({ env: { OSTREL_GATEWAY_PRESENCE_GRACE_MS: '2000' } });
});
afterEach(() => {
  for (const socket of sockets.splice(0)) socket.disconnect();
});
afterAll(async () => {
  await service?.stop();
});

async function connect(account: Account): Promise<Socket> {
  const socket = io(`${service.base}/realtime`, {
    auth: { token: account.client.token },
    reconnection: false,
    forceNew: true,
  });
  sockets.push(socket);
  await new Promise<void>((resolve, reject) => {
    socket.once('connect', () => resolve());
    socket.once('connect_error', reject);
  });
  return socket;
}

function nextEvent<T = any>(socket: Socket, event: string, match: (payload: T) => boolean = () => true) {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${event}`)), 10000);
    const handler = (payload: T) => {
      if (!match(payload)) return;
      clearTimeout(timer);
      socket.off(event, handler);
      resolve(payload);
    };
    socket.on(event, handler);
  });
}

describe('friend requests', () => {
  it('goes from request to friendship, notifying the addressee', async () => {
    const alice = await signUp(service, { displayName: 'Алиса' });
    const bob = await signUp(service, { displayName: 'Борис' });
    const bobSocket = await connect(bob);
    const notified = nextEvent(bobSocket, 'notification:created');

    const sent = await alice.client.post(`/v1/friend-requests/${bob.id}`);
    expect(sent.status).toBe(201);
    const notification = await notified;
    expect(notification).toMatchObject({ title: expect.any(String), body: expect.stringContaining('Алиса') });
    expect(typeof notification.data).toBe('object');

    const aliceView = await alice.client.get('/v1/friend-requests');
    expect(aliceView.body).toEqual([
      { id: sent.body.id, direction: 'OUTGOING', user: expect.objectContaining({ id: bob.id, handle: bob.handle }) },
    ]);
    expect(aliceView.body[0].user.email).toBeUndefined();
    const bobView = await bob.client.get('/v1/friend-requests');
    expect(bobView.body).toEqual([
      { id: sent.body.id, direction: 'INCOMING', user: expect.objectContaining({ id: alice.id }) },
    ]);

    // Only the addressee answers; a stranger learns nothing.
    const carol = await signUp(service);
    expect((await alice.client.patch(`/v1/friend-requests/${sent.body.id}`, { accept: true })).status).toBe(403);
    expect((await carol.client.patch(`/v1/friend-requests/${sent.body.id}`, { accept: true })).status).toBe(404);
    expect((await bob.client.patch(`/v1/friend-requests/${sent.body.id}`, { accept: 'yes' })).status).toBe(400);
    expect((await bob.client.patch(`/v1/friend-requests/${sent.body.id}`, { accept: true })).status).toBe(200);

    const friends = await alice.client.get('/v1/friends');
    expect(friends.body).toEqual([{ id: expect.any(String), user: expect.objectContaining({ id: bob.id }) }]);
    expect((await bob.client.get('/v1/friends')).body[0].id).toBe(friends.body[0].id);
    expect((await bob.client.get('/v1/friend-requests')).body).toEqual([]);

    // Removing: a stranger cannot, a friend can, and it ends for both.
    expect((await carol.client.delete(`/v1/friends/${friends.body[0].id}`)).status).toBe(404);
    expect((await bob.client.delete(`/v1/friends/${friends.body[0].id}`)).status).toBe(204);
    expect((await alice.client.get('/v1/friends')).body).toEqual([]);
  });

  it('refuses requests to oneself, duplicates and friends, with a message', async () => {
    const a = await signUp(service);
    const b = await signUp(service);
    const cases: Array<[string, string, number]> = [
      ['oneself', a.id, 400],
      ['unknown user', '6f1c1f1e-4b8b-4b9a-9f3a-2b1e6e1a0c11', 404],
      ['not an id', 'abc', 404],
    ];
    for (const [name, target, status] of cases) {
      const answer = await a.client.post(`/v1/friend-requests/${target}`);
      expect(answer.status, name).toBe(status);
      expect(answer.body.message, name).toEqual(expect.any(String));
    }
    expect((await a.client.post(`/v1/friend-requests/${b.id}`)).status).toBe(201);
    const duplicate = await a.client.post(`/v1/friend-requests/${b.id}`);
    expect(duplicate.status).toBe(409);
    // Asking back accepts.
    expect((await b.client.post(`/v1/friend-requests/${a.id}`)).status).toBe(200);
    const friendsAlready = await a.client.post(`/v1/friend-requests/${b.id}`);
    expect(friendsAlready.status).toBe(409);
    expect(friendsAlready.body.code).toBe('ALREADY_FRIENDS');
  });

  it('declines a request without a friendship', async () => {
    const a = await signUp(service);
    const b = await signUp(service);
    const sent = await a.client.post(`/v1/friend-requests/${b.id}`);
    expect((await b.client.patch(`/v1/friend-requests/${sent.body.id}`, { accept: false })).status).toBe(200);
    expect((await a.client.get('/v1/friend-requests')).body).toEqual([]);
    expect((await a.client.get('/v1/friends')).body).toEqual([]);
  });
});

describe('presence', () => {
  it('tells friends when a user comes online and goes offline', async () => {
    const a = await signUp(service);
    const b = await signUp(service);
    const stranger = await signUp(service);
    const sent = await a.client.post(`/v1/friend-requests/${b.id}`);
    await b.client.patch(`/v1/friend-requests/${sent.body.id}`, { accept: true });

    const aSocket = await connect(a);
    const strangerSocket = await connect(stranger);
    const strangerHeard: unknown[] = [];
    strangerSocket.on('presence:changed', (p) => strangerHeard.push(p));

    const online = nextEvent(aSocket, 'presence:changed', (p: any) => p.userId === b.id);
    const bSocket = await connect(b);
    expect(await online).toEqual({ userId: b.id, presence: 'ONLINE' });
    expect((await a.client.get('/v1/friends')).body[0].user.presence).toBe('ONLINE');

    // A quick reconnect is no change for anybody; leaving for good is, once.
    const heard: unknown[] = [];
    aSocket.on('presence:changed', (p: any) => p.userId === b.id && heard.push(p.presence));
    const offline = nextEvent(aSocket, 'presence:changed', (p: any) => p.userId === b.id);
    bSocket.disconnect();
    const back = await connect(b);
    back.disconnect();
    expect(await offline).toEqual({ userId: b.id, presence: 'OFFLINE' });
    expect(heard).toEqual(['OFFLINE']);
    expect(strangerHeard).toEqual([]);
  });
});

describe('user search', () => {
  it('finds people by user name, not oneself, and ignores short texts', async () => {
    const prefix = uniqueHandle('find');
    const me = await signUp(service, { handle: `${prefix}_me` });
    const other = await signUp(service, { handle: `${prefix}_other`, email: true });
    const search = (q: string) => me.client.get(`/v1/users/search?q=${encodeURIComponent(q)}`);

    const found = await search(` @${prefix.toUpperCase()} `);
    expect(found.status).toBe(200);
    expect(found.body.map((u: { id: string }) => u.id)).toEqual([other.id]);
    expect(found.body[0].email).toBeUndefined();
    expect((await search('f')).body).toEqual([]);
    // LIKE wildcards are plain characters here.
    expect((await search('%%')).body).toEqual([]);
    expect((await search('____')).body).toEqual([]);
  });
});
