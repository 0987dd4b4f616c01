// Role assignment, moderation and the community's profile and deletion against
// the real service: every refusal the ranks call for, with a message the
// interface can show, and the live events that keep other workspaces current.
import { io, type Socket } from 'socket.io-client';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { signUp, startService, type Account, type Service } from './harness';

const MUTE_MEMBERS = 256;
const MANAGE_ROLES = 2048;
const KICK_MEMBERS = 4096;

let service: Service;
beforeAll(async () => {
  service = await startService({ args: ['--access-ttl', '86400'] });
});
afterAll(async () => {
  await service?.stop();
});

interface Scene {
  communityId: string;
  owner: Account;
  manager: Account;
  peer: Account;
  muter: Account;
  plain: Account;
  roles: { low: string; manager: string; high: string; muter: string; everyone: string };
  member: (who: Account) => Promise<string>;
}

/**
 * A community whose roles rank low (1) < manager (2) < high (3) < muter (4):
 * the manager and the peer hold "manager" (MANAGE_ROLES, KICK_MEMBERS,
 * MUTE_MEMBERS), the muter holds "muter" with MUTE_MEMBERS only, plain holds nothing.
 */
async function scene(): Promise<Scene> {
  const [owner, manager, peer, muter, plain] = await Promise.all([
    signUp(service),
    signUp(service),
    signUp(service),
    signUp(service),
    signUp(service),
  ]);
  const made = await owner.client.post('/v1/communities', { name: 'Ранги' });
  expect(made.status).toBe(201);
  const communityId = made.body.id as string;
  const invite = await owner.client.post(`/v1/communities/${communityId}/invites`, {});
  const code = new URL(invite.body.url).searchParams.get('code')!;
  for (const person of [manager, peer, muter, plain]) {
    expect((await person.client.post(`/v1/invites/${code}/join`)).status).toBe(200);
  }
  const role = async (name: string, permissions: number) => {
    const created = await owner.client.post(`/v1/communities/${communityId}/roles`, { name, permissions, color: '#31dfc4' });
    expect(created.status).toBe(201);
    return created.body.id as string;
  };
  const low = await role('low', 0);
  const managerRole = await role('manager', MANAGE_ROLES | KICK_MEMBERS | MUTE_MEMBERS);
  const high = await role('high', 0);
  const muterRole = await role('muter', MUTE_MEMBERS);
  const detail = await owner.client.get(`/v1/communities/${communityId}`);
  const everyone = detail.body.roles.find((entry: { isDefault: boolean }) => entry.isDefault).id as string;
  const member = async (who: Account) =>
    (await owner.client.get(`/v1/communities/${communityId}`)).body.members.find((m: { userId: string }) => m.userId === who.id)
      .id as string;
  const give = async (roleId: string, who: Account) =>
    expect(
      (await owner.client.request('PUT', `/v1/communities/${communityId}/roles/${roleId}/members/${await member(who)}`)).status,
    ).toBe(204);
  await give(managerRole, manager);
  await give(managerRole, peer);
  await give(muterRole, muter);
  return {
    communityId,
    owner,
    manager,
    peer,
    muter,
    plain,
    roles: { low, manager: managerRole, high, muter: muterRole, everyone },
    member,
  };
}

function connect(account: Account): Promise<Socket> {
  const socket = io(`${service.base}/realtime`, { auth: { token: account.client.token }, reconnection: false, forceNew: true });
  return new Promise((resolve, reject) => {
    socket.once('connect', () => resolve(socket));
    socket.once('connect_error', reject);
  });
}

function nextEvent(socket: Socket, event: string): Promise<unknown> {
  return new Promise((resolve) => socket.once(event, resolve));
}

describe('roles and moderation', () => {
  let s: Scene;
  beforeAll(async () => {
    s = await scene();
  });

  const roleChange = (who: keyof Scene, method: 'PUT' | 'DELETE', role: keyof Scene['roles'], target: keyof Scene) => ({
    run: async () => {
      const actor = s[who] as Account;
      const path = `/v1/communities/${s.communityId}/roles/${s.roles[role]}/members/${await s.member(s[target] as Account)}`;
      return actor.client.request(method, path);
    },
  });
  const moderate = (who: keyof Scene, action: string, target: keyof Scene) => ({
    run: async () =>
      (s[who] as Account).client.post(`/v1/communities/${s.communityId}/moderate/${(s[target] as Account).id}`, { action }),
  });

  const refusals: [string, { run: () => Promise<{ status: number; body: any }> }, number, RegExp][] = [
    ['a member without MANAGE_ROLES gives a role', roleChange('plain', 'PUT', 'low', 'muter'), 403, /manage roles/i],
    ['a member without MANAGE_ROLES takes a role', roleChange('muter', 'DELETE', 'muter', 'muter'), 403, /manage roles/i],
    ['a manager gives the role of their own rank', roleChange('manager', 'PUT', 'manager', 'plain'), 403, /below your highest role/],
    ['a manager gives a role above their rank', roleChange('manager', 'PUT', 'high', 'plain'), 403, /below your highest role/],
    ['a manager gives a role to the owner', roleChange('manager', 'PUT', 'low', 'owner'), 403, /ranked below you/],
    ['a manager gives a role to a peer of equal rank', roleChange('manager', 'PUT', 'low', 'peer'), 403, /ranked below you/],
    ['a manager takes a role from a member ranked above', roleChange('manager', 'DELETE', 'muter', 'muter'), 403, /below your highest role/],
    ['the owner assigns the default role', roleChange('owner', 'PUT', 'everyone', 'plain'), 400, /default role/],
    ['the owner takes the default role', roleChange('owner', 'DELETE', 'everyone', 'plain'), 400, /default role/],
    ['a member without KICK_MEMBERS kicks', moderate('muter', 'KICK', 'plain'), 403, /.+/],
    ['a member without MUTE_MEMBERS mutes', moderate('plain', 'MUTE', 'muter'), 403, /.+/],
    ['a manager kicks the owner', moderate('manager', 'KICK', 'owner'), 403, /ranked below you/],
    ['a manager kicks a peer of equal rank', moderate('manager', 'KICK', 'peer'), 403, /ranked below you/],
    ['a manager mutes a member ranked above', moderate('manager', 'MUTE', 'muter'), 403, /ranked below you/],
  ];
  it.each(refusals)('refuses: %s', async (_name, request, status, message) => {
    const answer = await request.run();
    expect(answer.status).toBe(status);
    expect(typeof answer.body.message).toBe('string');
    expect(answer.body.message).toMatch(message);
  });

  it('lets a manager give and take a role below their rank on a member below them', async () => {
    expect((await roleChange('manager', 'PUT', 'low', 'plain').run()).status).toBe(204);
    expect((await roleChange('manager', 'DELETE', 'low', 'plain').run()).status).toBe(204);
  });

  it.each([
    ['#31dfc4', 201],
    ['#31DFC4', 201],
    ['#fff', 400],
    ['red', 400],
    ['#31dfc', 400],
    ['#31dfc4a', 400],
    ['#31dfcg', 400],
    ['31dfc4', 400],
  ])('takes the colour %s with %i', async (color, status) => {
    const created = await s.owner.client.post(`/v1/communities/${s.communityId}/roles`, { name: 'цвет', color, permissions: 0 });
    expect(created.status).toBe(status);
    const edited = await s.owner.client.patch(`/v1/communities/${s.communityId}/roles/${s.roles.low}`, { color });
    expect(edited.status).toBe(status === 201 ? 200 : 400);
    if (status === 400) expect(created.body.message).toMatch(/# and six hexadecimal digits/);
  });
});

describe('removal and changes reach the members at once', () => {
  it('a kicked member is told the community is gone and loses it', async () => {
    const s = await scene();
    const socket = await connect(s.plain);
    try {
      const removed = nextEvent(socket, 'community:removed');
      expect((await s.manager.client.post(`/v1/communities/${s.communityId}/moderate/${s.plain.id}`, { action: 'KICK' })).status).toBe(204);
      expect(await removed).toEqual({ id: s.communityId });
      expect((await s.plain.client.get(`/v1/communities/${s.communityId}`)).status).toBe(404);
      expect((await s.plain.client.get('/v1/communities')).body.map((c: { id: string }) => c.id)).not.toContain(s.communityId);
    } finally {
      socket.close();
    }
  });

  it('a new name or picture is announced to every member', async () => {
    const s = await scene();
    const socket = await connect(s.plain);
    try {
      const changed = nextEvent(socket, 'community:changed');
      const saved = await s.owner.client.patch(`/v1/communities/${s.communityId}`, { name: 'Новое имя', description: '  ' });
      expect(saved.status).toBe(200);
      expect(saved.body).toMatchObject({ id: s.communityId, name: 'Новое имя', description: null });
      expect(Array.isArray(saved.body.members)).toBe(true);
      expect(await changed).toEqual({ id: s.communityId });
    } finally {
      socket.close();
    }
  });

  it('deletion removes the community from every member, closes its channels and revokes its invites', async () => {
    const s = await scene();
    const detail = await s.owner.client.get(`/v1/communities/${s.communityId}`);
    const text = detail.body.channels.find((c: { kind: string }) => c.kind === 'TEXT').id as string;
    const invite = await s.owner.client.post(`/v1/communities/${s.communityId}/invites`, {});
    const code = new URL(invite.body.url).searchParams.get('code')!;
    const socket = await connect(s.plain);
    try {
      const removed = nextEvent(socket, 'community:removed');
      expect((await s.manager.client.delete(`/v1/communities/${s.communityId}`)).status).toBe(403);
      expect((await s.owner.client.delete(`/v1/communities/${s.communityId}`)).status).toBe(204);
      expect(await removed).toEqual({ id: s.communityId });
      const outsider = await signUp(service);
      expect((await outsider.client.post(`/v1/invites/${code}/join`)).status).toBeGreaterThanOrEqual(404);
      expect((await outsider.client.get(`/v1/invites/${code}`)).status).toBeGreaterThanOrEqual(404);
      expect((await s.plain.client.get(`/v1/channels/${text}/messages`)).status).toBe(404);
      expect((await s.plain.client.post(`/v1/channels/${text}/messages`, { content: 'эхо', clientId: crypto.randomUUID() })).status).toBe(404);
    } finally {
      socket.close();
    }
  });
});
