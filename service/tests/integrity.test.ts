// Integrity of messages and of granted rights over real HTTP: a client id
// never reaches another author's message, numbering never goes back in a
// channel, and no role manager hands out a permission they do not hold.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { signUp, startService, type Account, type Service } from './harness';

const PERM = {
  VIEW_CHANNEL: 1,
  SEND_MESSAGES: 2,
  MANAGE_MESSAGES: 4,
  MANAGE_ROLES: 2048,
  KICK_MEMBERS: 4096,
  BAN_MEMBERS: 8192,
  ADMINISTRATOR: 65536,
} as const;

let service: Service;
beforeAll(async () => {
  service = await startService({ args: ['--access-ttl', '86400'] });
});
afterAll(async () => {
  await service?.stop();
});

const uuid = () => crypto.randomUUID();

async function communityWith(owner: Account, ...people: Account[]) {
  const made = await owner.client.post('/v1/communities', { name: 'Проверка' });
  expect(made.status).toBe(201);
  const invite = await owner.client.post(`/v1/communities/${made.body.id}/invites`, {});
  const code = new URL(invite.body.url).searchParams.get('code')!;
  for (const person of people) expect((await person.client.post(`/v1/invites/${code}/join`)).status).toBe(200);
  return {
    id: made.body.id as string,
    text: made.body.channels.find((ch: { kind: string }) => ch.kind === 'TEXT').id as string,
  };
}

async function memberId(owner: Account, communityId: string, userId: string) {
  const detail = await owner.client.get(`/v1/communities/${communityId}`);
  return detail.body.members.find((m: { userId: string }) => m.userId === userId).id as string;
}

describe('client ids', () => {
  it('answers a repeat with the original and gives another author their own message', async () => {
    const [alice, mallory] = await Promise.all([signUp(service), signUp(service)]);
    const { text } = await communityWith(alice, mallory);
    const clientId = uuid();
    const original = await alice.client.post(`/v1/channels/${text}/messages`, { clientId, content: 'моё' });
    expect(original.status).toBe(201);

    const retry = await alice.client.post(`/v1/channels/${text}/messages`, { clientId: clientId.toUpperCase(), content: 'моё' });
    expect(retry.status).toBe(200);
    expect(retry.body.id).toBe(original.body.id);

    const reuse = await mallory.client.post(`/v1/channels/${text}/messages`, { clientId, content: 'чужое' });
    expect(reuse.status).toBe(201);
    expect(reuse.body.id).not.toBe(original.body.id);
    expect(reuse.body).toMatchObject({ content: 'чужое', author: { id: mallory.id } });

    const page = (await alice.client.get(`/v1/channels/${text}/messages?limit=10`)).body;
    expect(page.find((m: { id: string }) => m.id === original.body.id)).toMatchObject({ content: 'моё', author: { id: alice.id } });
    expect(page.filter((m: { clientId: string }) => m.clientId === clientId)).toHaveLength(2);
  });
});

describe('sequence', () => {
  it('keeps counting up in a direct conversation after the friendship ends and comes back', async () => {
    const [a, b] = await Promise.all([signUp(service), signUp(service)]);
    const befriend = async () => {
      const sent = await a.client.post(`/v1/friend-requests/${b.id}`);
      expect(sent.status).toBe(201);
      expect((await b.client.patch(`/v1/friend-requests/${sent.body.id}`, { accept: true })).status).toBe(200);
    };
    await befriend();
    const conversation = (await a.client.post('/v1/conversations', { participantIds: [b.id] })).body.id as string;
    const post = async (content: string) =>
      (await a.client.post(`/v1/channels/${conversation}/messages`, { clientId: uuid(), content })).body.sequence as number;
    await post('раз');
    const before = await post('два');
    expect(before).toBe(2);

    const friendship = (await a.client.get('/v1/friends')).body.find((f: { user: { id: string } }) => f.user.id === b.id).id;
    expect((await a.client.delete(`/v1/friends/${friendship}`)).status).toBe(204);
    await befriend();
    const again = (await a.client.post('/v1/conversations', { participantIds: [b.id] })).body;
    expect(again.id).toBe(conversation);
    expect(again.latestSequence).toBe(before);
    const after = await post('три');
    expect(after).toBeGreaterThan(before);
    const caughtUp = (await b.client.get(`/v1/channels/${conversation}/messages?afterSequence=${before}&limit=10`)).body;
    expect(caughtUp.map((m: { content: string }) => m.content)).toEqual(['три']);
  });
});

describe('granting permissions', () => {
  // Roles the owner made before the manager's role rank below it, so the
  // manager reaches them; the manager holds MANAGE_ROLES and KICK_MEMBERS only.
  let owner: Account;
  let manager: Account;
  let member: Account;
  let community: string;
  const roles: Record<string, string> = {};
  beforeAll(async () => {
    [owner, manager, member] = await Promise.all([signUp(service), signUp(service), signUp(service)]);
    community = (await communityWith(owner, manager, member)).id;
    const make = async (name: string, permissions: number) => {
      const role = await owner.client.post(`/v1/communities/${community}/roles`, { name, permissions });
      expect(role.status).toBe(201);
      roles[name] = role.body.id;
    };
    await make('admin', PERM.ADMINISTRATOR);
    await make('ban', PERM.BAN_MEMBERS);
    await make('kick', PERM.KICK_MEMBERS);
    await make('manager', PERM.VIEW_CHANNEL | PERM.MANAGE_ROLES | PERM.KICK_MEMBERS);
    const mid = await memberId(owner, community, manager.id);
    expect((await owner.client.request('PUT', `/v1/communities/${community}/roles/${roles.manager}/members/${mid}`)).status).toBe(204);
  });

  it.each([
    ['gives a role with ADMINISTRATOR', 'admin', 403],
    ['gives a role with a bit the giver lacks', 'ban', 403],
    ['gives a role with bits the giver holds', 'kick', 204],
  ])('%s', async (_, role, status) => {
    const target = await memberId(owner, community, member.id);
    const given = await manager.client.request('PUT', `/v1/communities/${community}/roles/${roles[role]}/members/${target}`);
    expect(given.status).toBe(status);
    const held = (await owner.client.get(`/v1/communities/${community}`)).body.members.find((m: { userId: string }) => m.userId === member.id);
    expect(held.roles.some((r: { role: { id: string } }) => r.role.id === roles[role])).toBe(status === 204);
  });

  it('refuses to create or edit a role to hold bits the manager lacks', async () => {
    const created = await manager.client.post(`/v1/communities/${community}/roles`, { name: 'x', permissions: PERM.BAN_MEMBERS });
    expect(created.status).toBe(403);
    const raised = await manager.client.patch(`/v1/communities/${community}/roles/${roles.kick}`, {
      permissions: PERM.KICK_MEMBERS | PERM.ADMINISTRATOR,
    });
    expect(raised.status).toBe(403);
    const renamed = await manager.client.patch(`/v1/communities/${community}/roles/${roles.kick}`, { name: 'выгон' });
    expect(renamed.status).toBe(200);
    // The owner may hand out anything.
    const target = await memberId(owner, community, member.id);
    expect((await owner.client.request('PUT', `/v1/communities/${community}/roles/${roles.admin}/members/${target}`)).status).toBe(204);
  });
});

describe('timeouts', () => {
  it('keeps a timed-out member from editing their messages until the time is over', async () => {
    const [owner, member] = await Promise.all([signUp(service), signUp(service)]);
    const { id, text } = await communityWith(owner, member);
    const posted = (await member.client.post(`/v1/channels/${text}/messages`, { clientId: uuid(), content: 'до' })).body;
    const timeout = await owner.client.post(`/v1/communities/${id}/moderate/${member.id}`, { action: 'TIMEOUT', timeoutMinutes: 10 });
    expect(timeout.status).toBe(204);
    const edit = await member.client.patch(`/v1/messages/${posted.id}`, { content: 'после', version: posted.version });
    expect(edit.status).toBe(403);
    expect(edit.body.message).toMatch(/timed out/);
    await service.advance(10 * 60 + 1);
    expect((await member.client.patch(`/v1/messages/${posted.id}`, { content: 'после', version: posted.version })).status).toBe(200);
  });
});
