// Communities, roles, invites, messages, read state and conversations against
// the real service over HTTP, with the official socket.io-client as the peer.
import { io, type Socket } from 'socket.io-client';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Client, signUp, startService, type Account, type Service } from './harness';

const PERM = {
  SEND_MESSAGES: 2,
  MANAGE_MESSAGES: 4,
  MUTE_MEMBERS: 256,
  CREATE_INVITES: 512,
  MANAGE_CHANNELS: 1024,
  MANAGE_ROLES: 2048,
  KICK_MEMBERS: 4096,
  BAN_MEMBERS: 8192,
  MANAGE_COMMUNITY: 32768,
  ADMINISTRATOR: 65536,
} as const;

// Registrations are limited per client address, so each group of tests runs
// its own service.
let service: Service;
function ownService() {
  beforeAll(async () => {
    service = await startService({ args: ['--access-ttl', '86400'] });
  });
  afterAll(async () => {
    await service?.stop();
  });
}

const uuid = () => crypto.randomUUID();

async function community(owner: Account, name = 'Маршрут') {
  const created = await owner.client.post('/v1/communities', { name });
  expect(created.status).toBe(201);
  return created.body as { id: string; channels: { id: string; kind: string }[]; roles: any[] };
}

async function join(owner: Account, communityId: string, ...people: Account[]) {
  const invite = await owner.client.post(`/v1/communities/${communityId}/invites`, {});
  const code = new URL(invite.body.url).searchParams.get('code')!;
  for (const person of people) {
    const joined = await person.client.post(`/v1/invites/${code}/join`);
    expect(joined.status).toBe(200);
  }
}

async function memberId(client: Client, communityId: string, userId: string) {
  const detail = await client.get(`/v1/communities/${communityId}`);
  return detail.body.members.find((m: any) => m.userId === userId).id as string;
}

/** Gives the person a role holding exactly `permissions`. */
async function grant(owner: Account, communityId: string, person: Account, permissions: number) {
  const role = await owner.client.post(`/v1/communities/${communityId}/roles`, {
    name: `r${permissions}`,
    permissions,
  });
  expect(role.status).toBe(201);
  const mid = await memberId(owner.client, communityId, person.id);
  const put = await owner.client.request('PUT', `/v1/communities/${communityId}/roles/${role.body.id}/members/${mid}`);
  expect(put.status).toBe(204);
}

function connect(account: Account): Promise<Socket> {
  const socket = io(`${service.base}/realtime`, {
    auth: { token: account.client.token },
    reconnection: false,
    forceNew: true,
  });
  return new Promise((resolve, reject) => {
    socket.once('connect', () => resolve(socket));
    socket.once('connect_error', reject);
  });
}

function record(socket: Socket, events: string[]) {
  const seen: { event: string; payload: any }[] = [];
  for (const event of events) socket.on(event, (payload) => seen.push({ event, payload }));
  return seen;
}

const settle = (ms = 400) => new Promise((r) => setTimeout(r, ms));

describe('permissions', () => {
  ownService();
  const people: Partial<Record<'owner' | 'stranger' | 'member' | 'holder' | 'target', Account>> = {};
  beforeAll(async () => {
    for (const name of ['owner', 'stranger', 'member', 'holder', 'target'] as const) people[name] = await signUp(service);
  });
  type Actor = 'stranger' | 'member' | 'holder' | 'owner';
  interface Case {
    name: string;
    bit: number;
    // The request, made fresh for each actor (a new channel, a new target).
    run: (ctx: Ctx, who: Account) => Promise<number>;
    allowed: Actor[];
    refusedMember?: number;
  }
  interface Ctx {
    owner: Account;
    communityId: string;
    textChannel: string;
    target: Account;
  }

  const cases: Case[] = [
    {
      name: 'create a channel',
      bit: PERM.MANAGE_CHANNELS,
      run: async (c, who) =>
        (await who.client.post(`/v1/communities/${c.communityId}/channels`, { name: 'новый', kind: 'TEXT', isPrivate: false })).status,
      allowed: ['holder', 'owner'],
    },
    {
      name: 'rename a channel',
      bit: PERM.MANAGE_CHANNELS,
      run: async (c, who) => (await who.client.patch(`/v1/channels/${c.textChannel}`, { name: 'иначе' })).status,
      allowed: ['holder', 'owner'],
    },
    {
      name: 'delete a channel',
      bit: PERM.MANAGE_CHANNELS,
      run: async (c, who) => {
        const made = await c.owner.client.post(`/v1/communities/${c.communityId}/channels`, { name: 'x', kind: 'VOICE' });
        return (await who.client.delete(`/v1/channels/${made.body.id}`)).status;
      },
      allowed: ['holder', 'owner'],
    },
    {
      name: 'change the profile',
      bit: PERM.MANAGE_COMMUNITY,
      run: async (c, who) => (await who.client.patch(`/v1/communities/${c.communityId}`, { description: 'о нас' })).status,
      allowed: ['holder', 'owner'],
    },
    {
      name: 'create a role',
      bit: PERM.MANAGE_ROLES,
      run: async (c, who) => (await who.client.post(`/v1/communities/${c.communityId}/roles`, { name: 'x', permissions: 1 })).status,
      allowed: ['owner'], // a holder ranked at position 1 has no room below
    },
    {
      name: 'mute a member',
      bit: PERM.MUTE_MEMBERS,
      run: async (c, who) => (await who.client.post(`/v1/communities/${c.communityId}/moderate/${c.target.id}`, { action: 'MUTE' })).status,
      allowed: ['holder', 'owner'],
    },
    {
      name: 'time a member out',
      bit: PERM.KICK_MEMBERS,
      run: async (c, who) =>
        (await who.client.post(`/v1/communities/${c.communityId}/moderate/${c.target.id}`, { action: 'TIMEOUT', timeoutMinutes: 5 })).status,
      allowed: ['holder', 'owner'],
    },
    {
      name: 'read the detail',
      bit: 0,
      run: async (c, who) => (await who.client.get(`/v1/communities/${c.communityId}`)).status,
      allowed: ['member', 'holder', 'owner'],
    },
  ];

  it.each(cases)('$name: only the right people may', async (testCase) => {
    const { owner, stranger, member, holder, target } = people as Required<typeof people>;
    const made = await community(owner);
    await join(owner, made.id, member, holder, target);
    if (testCase.bit) await grant(owner, made.id, holder, testCase.bit);
    const ctx: Ctx = {
      owner,
      communityId: made.id,
      textChannel: made.channels.find((ch) => ch.kind === 'TEXT')!.id,
      target,
    };
    const actors: Record<Actor, Account> = { stranger, member, holder, owner };
    for (const actor of ['stranger', 'member', 'holder', 'owner'] as Actor[]) {
      const status = await testCase.run(ctx, actors[actor]);
      if (testCase.allowed.includes(actor)) expect(status, actor).toBeLessThan(300);
      else expect(status, actor).toBe(actor === 'stranger' ? 404 : 403);
    }
  });

  it('reports the effective set, ranks members and lets only the owner delete', async () => {
    const owner = await signUp(service);
    const [admin, mod, plain] = await Promise.all([signUp(service), signUp(service), signUp(service)]);
    const made = await community(owner);
    await join(owner, made.id, admin, mod, plain);
    await grant(owner, made.id, mod, PERM.KICK_MEMBERS); // position 1
    await grant(owner, made.id, admin, PERM.ADMINISTRATOR); // position 2

    const mine = async (who: Account) => (await who.client.get(`/v1/communities/${made.id}`)).body.myPermissions;
    expect(await mine(owner)).toBe(131071);
    expect(await mine(admin)).toBe(131071);
    expect(await mine(mod)).toBe(763 | PERM.KICK_MEMBERS);
    expect(await mine(plain)).toBe(763);

    // Nobody but the owner acts on an equal or higher rank, or on the owner.
    const kick = (who: Account, target: Account) =>
      who.client.post(`/v1/communities/${made.id}/moderate/${target.id}`, { action: 'KICK' });
    expect((await kick(mod, admin)).status).toBe(403);
    expect((await kick(admin, owner)).status).toBe(403);
    expect((await kick(mod, mod)).status).toBe(400);

    // A member of the default role can leave; the owner cannot.
    expect((await owner.client.delete(`/v1/communities/${made.id}/members/me`)).status).toBe(409);
    expect((await admin.client.delete(`/v1/communities/${made.id}`)).status).toBe(403);
    expect((await kick(mod, plain)).status).toBe(204);
    expect((await plain.client.get(`/v1/communities/${made.id}`)).status).toBe(404);
    expect((await owner.client.delete(`/v1/communities/${made.id}`)).status).toBe(204);
    expect((await admin.client.get(`/v1/communities/${made.id}`)).status).toBe(404);
  });

  it('refuses a banned person through any invite and keeps joins idempotent', async () => {
    const owner = await signUp(service);
    const [banned, other] = await Promise.all([signUp(service), signUp(service)]);
    const made = await community(owner);
    const invite = await owner.client.post(`/v1/communities/${made.id}/invites`, { expiresInHours: 1, maxUses: 2 });
    expect(invite.status).toBe(201);
    expect(invite.body.url).toMatch(/\/invite\/\?code=[A-Za-z0-9_-]+$/);
    const code = new URL(invite.body.url).searchParams.get('code')!;
    const preview = await new Client(service.base).get(`/v1/invites/${code}`);
    expect(preview.body).toMatchObject({ name: 'Маршрут', description: null });

    expect((await banned.client.post(`/v1/invites/${code}/join`)).body).toEqual({ communityId: made.id });
    expect((await banned.client.post(`/v1/invites/${code}/join`)).status).toBe(200); // no second use
    expect((await owner.client.post(`/v1/communities/${made.id}/moderate/${banned.id}`, { action: 'BAN' })).status).toBe(204);
    const refused = await banned.client.post(`/v1/invites/${code}/join`);
    expect(refused.status).toBe(403);
    expect(refused.body.message).toMatch(/banned/);

    expect((await other.client.post(`/v1/invites/${code}/join`)).status).toBe(200); // second use
    const late = await signUp(service);
    expect((await late.client.post(`/v1/invites/${code}/join`)).status).toBe(410);
    const short = await owner.client.post(`/v1/communities/${made.id}/invites`, { expiresInHours: 1 });
    await service.advance(3601);
    const expired = await late.client.post(`/v1/invites/${new URL(short.body.url).searchParams.get('code')}/join`);
    expect(expired.status).toBe(410);
    expect(expired.body.message).toMatch(/expired/);
  });
});

describe('messages', () => {
  ownService();
  let owner: Account;
  let reader: Account;
  let communityId: string;
  let channel: string;
  beforeAll(async () => {
    owner = await signUp(service);
    reader = await signUp(service);
    const made = await community(owner);
    communityId = made.id;
    channel = made.channels.find((ch) => ch.kind === 'TEXT')!.id;
    await join(owner, communityId, reader);
  });

  it('creates one message per clientId, also for concurrent repeats', async () => {
    const clientId = uuid();
    const answers = await Promise.all(
      Array.from({ length: 8 }, () => owner.client.post(`/v1/channels/${channel}/messages`, { clientId, content: 'раз', attachmentIds: [] })),
    );
    const ids = new Set(answers.map((a) => a.body.id));
    expect(ids.size).toBe(1);
    expect(answers.filter((a) => a.status === 201)).toHaveLength(1);
    const page = await owner.client.get(`/v1/channels/${channel}/messages?limit=100`);
    expect(page.body.filter((m: any) => m.clientId === clientId)).toHaveLength(1);
  });

  it('numbers concurrent posts strictly in order and pages oldest first', async () => {
    const before = (await owner.client.get(`/v1/channels/${channel}/messages?limit=1`)).body.at(-1)?.sequence ?? 0;
    await Promise.all(
      Array.from({ length: 30 }, (_, i) =>
        (i % 2 ? owner : reader).client.post(`/v1/channels/${channel}/messages`, { clientId: uuid(), content: `m${i}` }),
      ),
    );
    const all = (await owner.client.get(`/v1/channels/${channel}/messages?afterSequence=${before}&limit=100`)).body;
    expect(all.map((m: any) => m.sequence)).toEqual(Array.from({ length: 30 }, (_, i) => before + 1 + i));
    const newest = (await owner.client.get(`/v1/channels/${channel}/messages?limit=5`)).body;
    expect(newest.map((m: any) => m.sequence)).toEqual(all.slice(-5).map((m: any) => m.sequence));
    const older = (await owner.client.get(`/v1/channels/${channel}/messages?limit=5&before=${newest[0].id}`)).body;
    expect(older.map((m: any) => m.sequence)).toEqual(all.slice(-10, -5).map((m: any) => m.sequence));
  });

  it('counts unread messages of others and never moves the read point back', async () => {
    const made = await community(owner, 'Счёт');
    const text = made.channels.find((ch) => ch.kind === 'TEXT')!.id;
    await join(owner, made.id, reader);
    let last = 0;
    for (const content of ['a', 'b', 'c']) {
      last = (await owner.client.post(`/v1/channels/${text}/messages`, { clientId: uuid(), content })).body.sequence;
    }
    await reader.client.post(`/v1/channels/${text}/messages`, { clientId: uuid(), content: 'own' });
    const counts = async () => {
      const list = (await reader.client.get('/v1/communities')).body;
      const detail = (await reader.client.get(`/v1/communities/${made.id}`)).body;
      return [list.find((c: any) => c.id === made.id).unreadCount, detail.channels.find((c: any) => c.id === text).unreadCount];
    };
    expect(await counts()).toEqual([3, 3]);
    expect((await reader.client.post(`/v1/channels/${text}/read`, { sequence: last - 1 })).body.unreadCount).toBe(1);
    expect((await reader.client.post(`/v1/channels/${text}/read`, { sequence: 1 })).body.lastReadSequence).toBe(last - 1);
    expect(await counts()).toEqual([1, 1]);
    // A mark beyond the newest message does not swallow later ones.
    await reader.client.post(`/v1/channels/${text}/read`, { sequence: 10_000 });
    await owner.client.post(`/v1/channels/${text}/messages`, { clientId: uuid(), content: 'd' });
    expect(await counts()).toEqual([1, 1]);
  });

  it('edits and deletes with versions; only the author or MANAGE_MESSAGES', async () => {
    const posted = (await owner.client.post(`/v1/channels/${channel}/messages`, { clientId: uuid(), content: 'draft' })).body;
    expect((await reader.client.patch(`/v1/messages/${posted.id}`, { content: 'x', version: 1 })).status).toBe(403);
    const edited = await owner.client.patch(`/v1/messages/${posted.id}`, { content: 'final', version: 1 });
    expect(edited.body).toMatchObject({ content: 'final', version: 2 });
    expect(edited.body.editedAt).toEqual(expect.any(String));
    expect((await owner.client.patch(`/v1/messages/${posted.id}`, { content: 'stale', version: 1 })).status).toBe(409);
    expect((await reader.client.delete(`/v1/messages/${posted.id}`)).status).toBe(403);
    expect((await owner.client.delete(`/v1/messages/${posted.id}`)).status).toBe(204);
    const page = (await reader.client.get(`/v1/channels/${channel}/messages?limit=3`)).body;
    expect(page.find((m: any) => m.id === posted.id)).toMatchObject({ content: '', deletedAt: expect.any(String) });
  });

  it('refuses bad bodies, queries and strangers clearly', async () => {
    const stranger = await signUp(service);
    const cases: [Client, string, string, unknown, number][] = [
      [owner.client, 'POST', `/v1/channels/${channel}/messages`, { clientId: uuid(), content: '   ' }, 400],
      [owner.client, 'POST', `/v1/channels/${channel}/messages`, { clientId: uuid(), content: 'x'.repeat(4001) }, 400],
      [owner.client, 'POST', `/v1/channels/${channel}/messages`, { clientId: uuid(), attachmentIds: [uuid()] }, 400],
      [owner.client, 'POST', `/v1/channels/${channel}/messages`, '{"clientId": [[[[', 400],
      [owner.client, 'GET', `/v1/channels/${channel}/messages?limit=1000`, undefined, 400],
      [owner.client, 'GET', `/v1/channels/${channel}/messages?before=${'a'.repeat(5000)}`, undefined, 400],
      [owner.client, 'GET', `/v1/channels/not-an-id/messages`, undefined, 404],
      [stranger.client, 'GET', `/v1/channels/${channel}/messages`, undefined, 404],
      [stranger.client, 'POST', `/v1/channels/${channel}/messages`, { clientId: uuid(), content: 'hi' }, 404],
      [owner.client, 'POST', `/v1/channels/${channel}/messages`, { clientId: uuid(), content: 'x'.repeat(2_000_000) }, 413],
    ];
    for (const [client, method, path, body, status] of cases) {
      const answer = await client.request(method, path, body);
      expect(answer.status, `${method} ${path.slice(0, 60)}`).toBe(status);
      if (status !== 413) expect(answer.body.message, path.slice(0, 60)).toEqual(expect.any(String));
    }
  });

  it('sends each event to exactly the right sockets', async () => {
    const [watcher, bystander, stranger] = await Promise.all([signUp(service), signUp(service), signUp(service)]);
    const made = await community(owner, 'События');
    const text = made.channels.find((ch) => ch.kind === 'TEXT')!.id;
    await join(owner, made.id, watcher, bystander);
    const sockets = await Promise.all([watcher, bystander, stranger].map(connect));
    try {
      const names = ['message:created', 'message:activity', 'message:updated', 'message:deleted', 'unread:changed', 'notification:created'];
      const [seenWatcher, seenBystander, seenStranger] = sockets.map((s) => record(s, names)) as [
        ReturnType<typeof record>,
        ReturnType<typeof record>,
        ReturnType<typeof record>,
      ];
      sockets[0]!.emit('channel:subscribe', { channelId: text });
      sockets[2]!.emit('channel:subscribe', { channelId: text }); // refused: not a member
      await settle();
      const sent = (await owner.client.post(`/v1/channels/${text}/messages`, { clientId: uuid(), content: 'всем' })).body;
      await owner.client.patch(`/v1/messages/${sent.id}`, { content: 'всем!', version: 1 });
      await owner.client.delete(`/v1/messages/${sent.id}`);
      await watcher.client.post(`/v1/channels/${text}/read`, { sequence: sent.sequence });
      await settle();
      expect(seenWatcher.map((e) => e.event).sort()).toEqual(
        ['message:activity', 'message:created', 'message:deleted', 'message:updated', 'unread:changed'].sort(),
      );
      expect(seenWatcher.find((e) => e.event === 'message:created')!.payload).toMatchObject({ id: sent.id, clientId: sent.clientId });
      expect(seenWatcher.find((e) => e.event === 'message:activity')!.payload).toMatchObject({
        communityId: made.id,
        channelId: text,
        sequence: sent.sequence,
      });
      expect(seenBystander.map((e) => e.event)).toEqual(['message:activity']);
      expect(seenStranger).toEqual([]);
    } finally {
      sockets.forEach((s) => s.close());
    }
  });
});

describe('conversations', () => {
  ownService();
  it('keeps one direct conversation per pair and grows it into a group', async () => {
    const [a, b, c] = await Promise.all([signUp(service), signUp(service), signUp(service)]);
    const first = await a.client.post('/v1/conversations', { participantIds: [b.id] });
    const again = await b.client.post('/v1/conversations', { participantIds: [a.id] });
    expect(first.body.id).toBe(again.body.id);
    expect(first.body).toMatchObject({ kind: 'DIRECT', unreadCount: 0, latestSequence: 0, lastMessage: null });
    expect(first.body.participants.map((p: any) => p.id).sort()).toEqual([a.id, b.id].sort());
    expect((await c.client.get(`/v1/conversations/${first.body.id}`)).status).toBe(404);
    expect((await c.client.post(`/v1/channels/${first.body.id}/messages`, { clientId: uuid(), content: 'x' })).status).toBe(404);

    const group = await a.client.post(`/v1/conversations/${first.body.id}/participants`, { userId: c.id });
    expect(group.body.id).not.toBe(first.body.id);
    expect(group.body).toMatchObject({ kind: 'GROUP_DIRECT', ownerId: a.id });
    expect(group.body.lastMessage).toMatchObject({ kind: 'GROUP_EVENT' });

    const socketB = await connect(b);
    try {
      const seen = record(socketB, ['conversation:changed', 'notification:created', 'message:activity']);
      await a.client.patch(`/v1/conversations/${group.body.id}`, { name: 'Поход' });
      await a.client.post(`/v1/channels/${group.body.id}/messages`, { clientId: uuid(), content: 'выходим в 7' });
      await settle();
      expect(seen.filter((e) => e.event === 'conversation:changed').map((e) => e.payload)).toContainEqual({ id: group.body.id });
      // System lines (the rename) notify nobody; the message does.
      const notes = seen.filter((e) => e.event === 'notification:created');
      expect(notes.map((e) => e.payload)).toEqual([
        expect.objectContaining({ body: 'выходим в 7', data: expect.objectContaining({ channelId: group.body.id }) }),
      ]);
      expect(seen.find((e) => e.event === 'message:activity')!.payload.communityId).toBeNull();
      // Watching the conversation silences its notifications.
      socketB.emit('channel:subscribe', { channelId: group.body.id });
      await settle();
      seen.length = 0;
      await a.client.post(`/v1/channels/${group.body.id}/messages`, { clientId: uuid(), content: 'ещё' });
      await settle();
      expect(seen.map((e) => e.event)).not.toContain('notification:created');
    } finally {
      socketB.close();
    }

    const listB = (await b.client.get('/v1/conversations')).body.find((x: any) => x.id === group.body.id);
    expect(listB).toMatchObject({ name: 'Поход', unreadCount: 4 }); // 2 system lines, 2 messages
    expect((await b.client.request('DELETE', `/v1/conversations/${group.body.id}/participants/${c.id}`)).status).toBe(403);
    expect((await a.client.request('DELETE', `/v1/conversations/${group.body.id}/participants/${c.id}`)).status).toBe(204);
    expect((await c.client.get(`/v1/conversations/${group.body.id}`)).status).toBe(404);
    expect((await a.client.delete(`/v1/conversations/${group.body.id}`)).status).toBe(204);
    expect((await b.client.get(`/v1/conversations/${group.body.id}`)).body.ownerId).toBe(b.id);

    // Hiding a direct conversation lasts until its next message.
    await a.client.delete(`/v1/conversations/${first.body.id}`);
    expect((await a.client.get('/v1/conversations')).body.map((x: any) => x.id)).not.toContain(first.body.id);
    await b.client.post(`/v1/channels/${first.body.id}/messages`, { clientId: uuid(), content: 'ты тут?' });
    expect((await a.client.get('/v1/conversations')).body.map((x: any) => x.id)).toContain(first.body.id);
  });
});
