// Losing access ends the gateway's deliveries at once: a member who leaves,
// is kicked, banned or loses a role, a participant removed from a group or
// leaving it, and everybody watching a deleted channel or community stop
// receiving that channel's events on the connection they already hold. Ending
// one sign-in session closes exactly the gateway connections opened with its
// tokens. Real service over HTTP, the official socket.io-client as the peer.
import type { Socket } from 'socket.io-client';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Client, signUp, startService, type Account, type Service } from './harness';
import { nextEvent, Sockets } from './realtime';

const VIEW_CHANNEL = 1;
const MANAGE_CHANNELS = 1024;
const CHANNEL_EVENTS = ['message:created', 'message:updated', 'message:deleted', 'typing:changed'];

let service: Service;
const sockets = new Sockets();

beforeAll(async () => {
  service = await startService({ args: ['--access-ttl', '86400'] });
});

afterAll(async () => {
  sockets.closeAll();
  await service?.stop();
});

const uuid = () => crypto.randomUUID();
const settle = (ms = 300) => new Promise((resolve) => setTimeout(resolve, ms));

const connect = (token: string | undefined) => sockets.connect(service, token);
const next = nextEvent;

/** Subscribes and waits until a posted message arrives, which proves the subscription. */
async function watch(socket: Socket, channelId: string, poster: Account): Promise<void> {
  socket.emit('channel:subscribe', { channelId });
  // The subscription lands asynchronously: post until one message comes through.
  for (let attempt = 0; ; attempt++) {
    const clientId = uuid();
    const heard = next(socket, 'message:created', (m: any) => m.clientId === clientId).then(() => true);
    const posted = await poster.client.post(`/v1/channels/${channelId}/messages`, { clientId, content: 'проверка' });
    expect(posted.status).toBe(201);
    if (await Promise.race([heard, settle(1000).then(() => false)])) return;
    if (attempt > 10) throw new Error('the subscription never landed');
  }
}

/**
 * Posts one more message and waits until every socket hears it. A socket
 * hears a channel's messages in order, so once this returns none of the
 * messages posted before it is still on its way to any of them.
 */
async function drain(sockets: Socket[], channelId: string, poster: Account): Promise<void> {
  const clientId = uuid();
  const heard = sockets.map((socket) => next(socket, 'message:created', (m: any) => m.clientId === clientId));
  const posted = await poster.client.post(`/v1/channels/${channelId}/messages`, { clientId, content: 'проверка' });
  expect(posted.status).toBe(201);
  await Promise.all(heard);
}

/** The channel's events the socket receives from now on; stop() ends the recording. */
function record(socket: Socket, channelId: string) {
  const seen: string[] = [];
  const listeners = CHANNEL_EVENTS.map((event) => {
    const listener = (payload: any) => {
      if (payload?.channelId === channelId) seen.push(event);
    };
    socket.on(event, listener);
    return [event, listener] as const;
  });
  return {
    seen,
    stop: () => listeners.forEach(([event, listener]) => socket.off(event, listener)),
  };
}

async function community(owner: Account, ...people: Account[]) {
  const created = await owner.client.post('/v1/communities', { name: 'Доступ' });
  expect(created.status).toBe(201);
  const id = created.body.id as string;
  const text = (created.body.channels as { id: string; kind: string }[]).find((c) => c.kind === 'TEXT')!.id;
  const invite = await owner.client.post(`/v1/communities/${id}/invites`, {});
  const code = new URL(invite.body.url).searchParams.get('code')!;
  for (const person of people) expect((await person.client.post(`/v1/invites/${code}/join`)).status).toBe(200);
  return { id, text };
}

async function memberId(owner: Account, communityId: string, userId: string): Promise<string> {
  const detail = await owner.client.get(`/v1/communities/${communityId}`);
  return detail.body.members.find((m: any) => m.userId === userId).id;
}

describe('losing access to a channel', () => {
  let owner: Account;
  let member: Account;
  let third: Account;
  let ownerSocket: Socket;
  let memberSocket: Socket;
  beforeAll(async () => {
    [owner, member, third] = await Promise.all([signUp(service), signUp(service), signUp(service)]);
    ownerSocket = await connect(owner.client.token);
    memberSocket = await connect(member.client.token);
  });

  // Each case gives the member a channel and answers how to take it away;
  // `deleted` when the channel itself goes.
  interface Scene {
    channelId: string;
    revoke: () => Promise<unknown>;
    deleted?: boolean;
  }
  const expectStatus = async (answer: Promise<{ status: number }>, status: number) =>
    expect((await answer).status).toBe(status);
  type Answer = Promise<{ status: number }>;
  /** The text channel of a community the member belongs to; `revoke` takes it away. */
  const inCommunity =
    (revoke: (made: { id: string; text: string }) => Answer, options: { status?: number; deleted?: boolean } = {}) =>
    async (): Promise<Scene> => {
      const made = await community(owner, member);
      return { channelId: made.text, revoke: () => expectStatus(revoke(made), options.status ?? 204), deleted: options.deleted };
    };
  /** A group of the owner, the member and a third person; `revoke` takes it from the member. */
  const inGroup = (revoke: (groupId: string) => Answer) => async (): Promise<Scene> => {
    const group = await owner.client.post('/v1/conversations', { participantIds: [member.id, third.id] });
    expect(group.status).toBe(201);
    return { channelId: group.body.id, revoke: () => expectStatus(revoke(group.body.id), 204) };
  };
  /** A private channel the member sees through a role; `how` the role is lost. */
  const throughRole = (how: 'taken from the member' | 'deleted') => async (): Promise<Scene> => {
    const made = await community(owner, member);
    const role = await owner.client.post(`/v1/communities/${made.id}/roles`, {
      name: 'штаб',
      permissions: VIEW_CHANNEL | MANAGE_CHANNELS,
    });
    const rolePath = `/v1/communities/${made.id}/roles/${role.body.id}`;
    const mid = await memberId(owner, made.id, member.id);
    await expectStatus(owner.client.request('PUT', `${rolePath}/members/${mid}`), 204);
    const hidden = await owner.client.post(`/v1/communities/${made.id}/channels`, { name: 'штаб', kind: 'TEXT', isPrivate: true });
    expect(hidden.status).toBe(201);
    const path = how === 'deleted' ? rolePath : `${rolePath}/members/${mid}`;
    return { channelId: hidden.body.id, revoke: () => expectStatus(owner.client.delete(path), 204) };
  };

  const cases: [string, () => Promise<Scene>][] = [
    ['the member leaves the community', inCommunity((c) => member.client.delete(`/v1/communities/${c.id}/members/me`))],
    ...(['KICK', 'BAN'] as const).map((action): [string, () => Promise<Scene>] => [
      `a moderator's ${action}`,
      inCommunity((c) => owner.client.post(`/v1/communities/${c.id}/moderate/${member.id}`, { action })),
    ]),
    [
      'the default role losing VIEW_CHANNEL',
      inCommunity(
        async (c) => {
          const everyone = (await owner.client.get(`/v1/communities/${c.id}`)).body.roles.find((r: any) => r.isDefault);
          return owner.client.patch(`/v1/communities/${c.id}/roles/${everyone.id}`, { permissions: everyone.permissions & ~VIEW_CHANNEL });
        },
        { status: 200 },
      ),
    ],
    ['the role that shows a private channel being taken from the member', throughRole('taken from the member')],
    ['the role that shows a private channel being deleted', throughRole('deleted')],
    ['the channel being deleted', inCommunity((c) => owner.client.delete(`/v1/channels/${c.text}`), { deleted: true })],
    ['the community being deleted', inCommunity((c) => owner.client.delete(`/v1/communities/${c.id}`), { deleted: true })],
    ['the group owner removing the participant', inGroup((id) => owner.client.delete(`/v1/conversations/${id}/participants/${member.id}`))],
    ['the participant leaving the group', inGroup((id) => member.client.delete(`/v1/conversations/${id}`))],
  ];

  it.each(cases)('stops the channel events after %s', async (_, scene) => {
    const { channelId, revoke, deleted } = await scene();
    await watch(ownerSocket, channelId, owner);
    await watch(memberSocket, channelId, owner);
    // What the watching posted may still be on its way to the other socket.
    await drain([ownerSocket, memberSocket], channelId, owner);
    const atMember = record(memberSocket, channelId);
    const atOwner = record(ownerSocket, channelId);
    try {
      await revoke();
      // A new subscription is refused as well.
      memberSocket.emit('channel:subscribe', { channelId });
      if (deleted) {
        // Nobody is subscribed any more, so typing in either direction reaches no one.
        memberSocket.emit('typing:set', { channelId, active: true });
        ownerSocket.emit('typing:set', { channelId, active: true });
        await settle(500);
        expect(atOwner.seen).toEqual([]);
      } else {
        // The owner still watches: their own message arriving bounds the wait.
        await settle(200);
        ownerSocket.emit('typing:set', { channelId, active: true });
        const clientId = uuid();
        const heard = next(ownerSocket, 'message:created', (m: any) => m.clientId === clientId);
        await owner.client.post(`/v1/channels/${channelId}/messages`, { clientId, content: 'после' });
        await heard;
        await settle();
      }
      expect(atMember.seen).toEqual([]);
      expect(memberSocket.connected).toBe(true);
    } finally {
      atMember.stop();
      atOwner.stop();
    }
  });
});

describe('ending one sign-in session', () => {
  /** One account with two sign-in sessions: "ended" (two connections, the second on a renewed token) and "kept". */
  async function twoSessions() {
    const account = await signUp(service);
    const ended = account.client;
    const kept = new Client(service.base, 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)');
    const login = await kept.post('/v1/auth/login', { login: account.handle, password: account.password });
    expect(login.status).toBe(200);
    kept.token = login.body.accessToken;
    const stolen = new Client(service.base);
    stolen.cookies = new Map(ended.cookies);

    const first = await connect(ended.token);
    const refreshed = await ended.post('/v1/auth/refresh');
    expect(refreshed.status).toBe(200);
    const second = await connect(refreshed.body.accessToken);
    const keptSocket = await connect(kept.token);
    const made = await community(account);
    return { account, ended, kept, stolen, endedSockets: [first, second], keptSocket, channelId: made.text };
  }

  const cases: [string, (scene: Awaited<ReturnType<typeof twoSessions>>) => Promise<void>][] = [
    [
      'signing out',
      async ({ ended }) => {
        expect((await ended.post('/v1/auth/logout')).status).toBe(204);
      },
    ],
    [
      'ending it from the session list of another',
      async ({ kept }) => {
        const list = (await kept.get('/v1/auth/sessions')).body as { id: string; current: boolean }[];
        const other = list.find((s) => !s.current)!;
        expect((await kept.delete(`/v1/auth/sessions/${other.id}`)).status).toBe(204);
      },
    ],
    [
      'a rotated refresh token coming back',
      async ({ stolen }) => {
        // Past the few seconds in which a repeated renewal is still answered.
        await service.advance(11);
        expect((await stolen.post('/v1/auth/refresh')).status).toBe(401);
      },
    ],
  ];

  it.each(cases)('closes exactly that session’s connections after %s', async (_, end) => {
    const scene = await twoSessions();
    const reasons = scene.endedSockets.map((socket) => next<string>(socket, 'disconnect'));
    let keptLost = false;
    scene.keptSocket.on('disconnect', () => (keptLost = true));

    await end(scene);
    expect(await Promise.all(reasons)).toEqual(['io server disconnect', 'io server disconnect']);

    // The other session's connection still carries events.
    await watch(scene.keptSocket, scene.channelId, { ...scene.account, client: scene.kept });
    expect(keptLost).toBe(false);
    expect(scene.keptSocket.connected).toBe(true);
  });
});

describe('typing while timed out', () => {
  it('shows a timed-out member typing to nobody until the time is over', async () => {
    const [owner, member] = await Promise.all([signUp(service), signUp(service)]);
    const made = await community(owner, member);
    const ownerSocket = await connect(owner.client.token);
    const memberSocket = await connect(member.client.token);
    await watch(ownerSocket, made.text, owner);
    await watch(memberSocket, made.text, owner);
    const timeout = await owner.client.post(`/v1/communities/${made.id}/moderate/${member.id}`, {
      action: 'TIMEOUT',
      timeoutMinutes: 10,
    });
    expect(timeout.status).toBe(204);

    // Events of one socket are handled in order: the stop that is always relayed
    // bounds the wait, and a relayed start would have arrived before it.
    const typing = () =>
      next(ownerSocket, 'typing:changed', (t: any) => t.channelId === made.text && t.userId === member.id).then(
        (t: any) => t.active,
      );
    let heard = typing();
    memberSocket.emit('typing:set', { channelId: made.text, active: true });
    memberSocket.emit('typing:set', { channelId: made.text, active: false });
    expect(await heard).toBe(false);

    await service.advance(10 * 60 + 1);
    heard = typing();
    memberSocket.emit('typing:set', { channelId: made.text, active: true });
    expect(await heard).toBe(true);
  });
});
