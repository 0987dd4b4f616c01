// Every REST endpoint and the gateway subscription, tried by everybody who
// must be refused: an anonymous caller, a stranger to the community or the
// conversation, a member without the permission bit, and callers who mix in
// another community's or conversation's ids. A refusal must leak nothing (no
// record, no text of the protected data) and change nothing; one caller who
// may act is then let through, which proves the route is real.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { io, type Socket } from 'socket.io-client';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Client, signUp, startService, type Account, type Answer, type Service } from './harness';
import { settled, upload } from './uploadSteps';

const MANAGE_BITS = 4 | 256 | 1024 | 2048 | 4096 | 8192 | 32768; // messages, mute, channels, roles, kick, ban, community
const SECRET = 'секрет-сообщество';
const OTHER_SECRET = 'секрет-чужое';
const DIRECT_SECRET = 'секрет-личное';

let service: Service;

type Actor = 'anonymous' | 'stranger' | 'member' | 'holder' | 'owner' | 'outsiderOwner';

interface Scene {
  people: Record<Exclude<Actor, 'anonymous'>, Account>;
  anonymous: Client;
  community: string;
  text: string;
  voice: string;
  role: string;
  memberMembership: string;
  message: { id: string; version: number };
  invite: string;
  asset: string;
  direct: string;
  directMessage: string;
  call: string;
  other: { community: string; text: string; role: string; membership: string; message: string; direct: string; call: string };
}

let scene: Scene;
const uuid = () => crypto.randomUUID();

async function ok<T = any>(answer: Promise<Answer<T>> | Answer<T>, what: string): Promise<T> {
  const got = await answer;
  if (got.status >= 300) throw new Error(`${what}: ${got.status} ${JSON.stringify(got.body)}`);
  return got.body;
}

async function uploadText(who: Account, content: string): Promise<string> {
  const assetId = await upload(who, content, 'text/plain', 'план.txt');
  if ((await settled(who, assetId, 200)) !== 'READY') throw new Error('the upload was not checked');
  return assetId;
}

async function joinByInvite(owner: Account, community: string, ...people: Account[]): Promise<string> {
  const invite = await ok(owner.client.post(`/v1/communities/${community}/invites`, {}), 'invite');
  const code = new URL(invite.url).searchParams.get('code')!;
  for (const person of people) await ok(person.client.post(`/v1/invites/${code}/join`), 'join');
  return code;
}

async function membershipOf(owner: Account, community: string, userId: string): Promise<string> {
  const detail = await ok(owner.client.get(`/v1/communities/${community}`), 'detail');
  return detail.members.find((m: any) => m.userId === userId).id;
}

async function befriend(a: Account, b: Account) {
  await ok(a.client.post(`/v1/friend-requests/${b.id}`), 'friend request');
  const incoming = await ok(b.client.get('/v1/friend-requests'), 'requests');
  const request = incoming.find((r: any) => r.user?.id === a.id || r.userId === a.id) ?? incoming[0];
  await ok(b.client.patch(`/v1/friend-requests/${request.id}`, { accept: true }), 'accept');
}

beforeAll(async () => {
  // Calls of the scene ring for as long as the suite runs.
  service = await startService({ args: ['--access-ttl', '86400', '--call-ring-seconds', '3600'] });
  const people = {} as Scene['people'];
  for (const name of ['owner', 'member', 'holder', 'stranger', 'outsiderOwner'] as const) people[name] = await signUp(service);
  const { owner, member, holder, stranger, outsiderOwner } = people;

  const community = (await ok(owner.client.post('/v1/communities', { name: 'Маршрут' }), 'community')).id as string;
  const text = (await ok(owner.client.post(`/v1/communities/${community}/channels`, { name: 'план', kind: 'TEXT' }), 'text')).id;
  const voice = (await ok(owner.client.post(`/v1/communities/${community}/channels`, { name: 'голос', kind: 'VOICE' }), 'voice')).id;
  const invite = await joinByInvite(owner, community, member, holder);
  const role = (await ok(owner.client.post(`/v1/communities/${community}/roles`, { name: 'смотрители', permissions: MANAGE_BITS }), 'role')).id;
  await ok(owner.client.request('PUT', `/v1/communities/${community}/roles/${role}/members/${await membershipOf(owner, community, holder.id)}`), 'give');
  const asset = await uploadText(owner, SECRET);
  const message = await ok(owner.client.post(`/v1/channels/${text}/messages`, { clientId: uuid(), content: SECRET, attachmentIds: [asset] }), 'message');

  const otherCommunity = (await ok(outsiderOwner.client.post('/v1/communities', { name: 'Чужие' }), 'other')).id as string;
  const otherText = (await ok(outsiderOwner.client.post(`/v1/communities/${otherCommunity}/channels`, { name: 'их', kind: 'TEXT' }), 'other text')).id;
  const otherRole = (await ok(outsiderOwner.client.post(`/v1/communities/${otherCommunity}/roles`, { name: 'их роль', permissions: 1 }), 'other role')).id;
  await joinByInvite(outsiderOwner, otherCommunity, stranger);
  const otherMembership = await membershipOf(outsiderOwner, otherCommunity, stranger.id);
  const otherMessage = (await ok(outsiderOwner.client.post(`/v1/channels/${otherText}/messages`, { clientId: uuid(), content: OTHER_SECRET }), 'other message')).id;

  await befriend(owner, member);
  const direct = (await ok(owner.client.post('/v1/conversations', { participantIds: [member.id] }), 'direct')).id;
  const directMessage = (await ok(owner.client.post(`/v1/channels/${direct}/messages`, { clientId: uuid(), content: DIRECT_SECRET }), 'direct message')).id;
  await befriend(outsiderOwner, stranger);
  const otherDirect = (await ok(outsiderOwner.client.post('/v1/conversations', { participantIds: [stranger.id] }), 'other direct')).id;
  const call = (await ok(owner.client.post(`/v1/channels/${direct}/calls`, { clientId: uuid() }), 'call')).id;
  const otherCall = (await ok(outsiderOwner.client.post(`/v1/channels/${otherDirect}/calls`, { clientId: uuid() }), 'other call')).id;

  scene = {
    people,
    anonymous: new Client(service.base),
    community,
    text,
    voice,
    role,
    memberMembership: await membershipOf(owner, community, member.id),
    message: { id: message.id, version: message.version },
    invite,
    asset,
    direct,
    directMessage,
    call,
    other: { community: otherCommunity, text: otherText, role: otherRole, membership: otherMembership, message: otherMessage, direct: otherDirect, call: otherCall },
  };
}, 120000);

afterAll(async () => {
  await service?.stop();
});

interface Row {
  method: 'GET' | 'POST' | 'PATCH' | 'PUT' | 'DELETE';
  /** The route as the service registers it. */
  route: string;
  path: (s: Scene) => string;
  body?: (s: Scene) => unknown;
  /** Signed-in callers that must be refused (anonymous callers always are). */
  refused: Actor[];
  /** Requests by the owner with ids of another community or conversation mixed in. */
  crossed?: ((s: Scene) => string)[];
  /** The request is about the direct conversation rather than the community. */
  conversation?: boolean;
  /** One caller that may do it, tried last; omitted where success would spoil the scene. */
  allowed?: Actor;
}

const everyoneOutside: Actor[] = ['stranger', 'outsiderOwner'];
const withoutBit: Actor[] = ['stranger', 'outsiderOwner', 'member'];

const rows: Row[] = [
  // Communities and channels.
  { method: 'GET', route: '/v1/communities/{communityId}', path: (s) => `/v1/communities/${s.community}`, refused: everyoneOutside, allowed: 'member' },
  { method: 'PATCH', route: '/v1/communities/{communityId}', path: (s) => `/v1/communities/${s.community}`, body: () => ({ description: 'чужая правка' }), refused: withoutBit, allowed: 'holder' },
  { method: 'DELETE', route: '/v1/communities/{communityId}', path: (s) => `/v1/communities/${s.community}`, refused: [...withoutBit, 'holder'] },
  { method: 'GET', route: '/v1/communities/{communityId}/voice-occupants', path: (s) => `/v1/communities/${s.community}/voice-occupants`, refused: everyoneOutside, allowed: 'member' },
  { method: 'POST', route: '/v1/communities/{communityId}/channels', path: (s) => `/v1/communities/${s.community}/channels`, body: () => ({ name: 'лишний', kind: 'TEXT' }), refused: withoutBit, allowed: 'holder' },
  { method: 'PATCH', route: '/v1/channels/{channelId}', path: (s) => `/v1/channels/${s.text}`, body: () => ({ name: 'план' }), refused: withoutBit, crossed: [(s) => `/v1/channels/${s.other.text}`, (s) => `/v1/channels/${s.direct}`], allowed: 'holder' },
  { method: 'DELETE', route: '/v1/channels/{channelId}', path: (s) => `/v1/channels/${s.voice}`, refused: withoutBit, crossed: [(s) => `/v1/channels/${s.other.text}`, (s) => `/v1/channels/${s.direct}`] },
  { method: 'DELETE', route: '/v1/communities/{communityId}/members/me', path: (s) => `/v1/communities/${s.community}/members/me`, refused: everyoneOutside },
  { method: 'POST', route: '/v1/communities/{communityId}/invites', path: (s) => `/v1/communities/${s.community}/invites`, body: () => ({}), refused: everyoneOutside, allowed: 'member' },
  { method: 'POST', route: '/v1/communities/{communityId}/members/by-username', path: (s) => `/v1/communities/${s.community}/members/by-username`, body: (s) => ({ username: s.people.stranger.handle }), refused: everyoneOutside },
  // Voice rooms.
  { method: 'POST', route: '/v1/channels/{channelId}/media-token', path: (s) => `/v1/channels/${s.voice}/media-token`, refused: everyoneOutside, crossed: [(s) => `/v1/channels/${s.other.text}/media-token`, (s) => `/v1/channels/${s.direct}/media-token`], allowed: 'member' },
  { method: 'POST', route: '/v1/channels/{channelId}/screen-share', path: (s) => `/v1/channels/${s.voice}/screen-share`, body: () => ({ active: true }), refused: everyoneOutside, crossed: [(s) => `/v1/channels/${s.other.text}/screen-share`, (s) => `/v1/channels/${s.direct}/screen-share`], allowed: 'member' },
  // Roles and moderation.
  { method: 'POST', route: '/v1/communities/{communityId}/roles', path: (s) => `/v1/communities/${s.community}/roles`, body: () => ({ name: 'самозванцы', permissions: 1 }), refused: withoutBit, allowed: 'owner' },
  { method: 'PATCH', route: '/v1/communities/{communityId}/roles/{roleId}', path: (s) => `/v1/communities/${s.community}/roles/${s.role}`, body: () => ({ permissions: 131071 }), refused: [...withoutBit, 'holder'], crossed: [(s) => `/v1/communities/${s.community}/roles/${s.other.role}`, (s) => `/v1/communities/${s.other.community}/roles/${s.role}`] },
  { method: 'DELETE', route: '/v1/communities/{communityId}/roles/{roleId}', path: (s) => `/v1/communities/${s.community}/roles/${s.role}`, refused: withoutBit, crossed: [(s) => `/v1/communities/${s.community}/roles/${s.other.role}`] },
  { method: 'PUT', route: '/v1/communities/{communityId}/roles/{roleId}/members/{memberId}', path: (s) => `/v1/communities/${s.community}/roles/${s.role}/members/${s.memberMembership}`, refused: withoutBit, crossed: [(s) => `/v1/communities/${s.community}/roles/${s.role}/members/${s.other.membership}`, (s) => `/v1/communities/${s.community}/roles/${s.other.role}/members/${s.memberMembership}`] },
  { method: 'DELETE', route: '/v1/communities/{communityId}/roles/{roleId}/members/{memberId}', path: (s) => `/v1/communities/${s.community}/roles/${s.role}/members/${s.memberMembership}`, refused: withoutBit, crossed: [(s) => `/v1/communities/${s.community}/roles/${s.role}/members/${s.other.membership}`] },
  { method: 'POST', route: '/v1/communities/{communityId}/moderate/{userId}', path: (s) => `/v1/communities/${s.community}/moderate/${s.people.owner.id}`, body: () => ({ action: 'KICK' }), refused: [...withoutBit, 'holder'], crossed: [(s) => `/v1/communities/${s.community}/moderate/${s.people.outsiderOwner.id}`] },
  // Messages and read state.
  { method: 'GET', route: '/v1/channels/{channelId}/messages', path: (s) => `/v1/channels/${s.text}/messages`, refused: everyoneOutside, allowed: 'member' },
  { method: 'POST', route: '/v1/channels/{channelId}/messages', path: (s) => `/v1/channels/${s.text}/messages`, body: () => ({ clientId: uuid(), content: 'вторжение' }), refused: everyoneOutside, allowed: 'member' },
  { method: 'PATCH', route: '/v1/messages/{messageId}', path: (s) => `/v1/messages/${s.message.id}`, body: (s) => ({ content: 'подмена', version: s.message.version }), refused: [...everyoneOutside, 'member', 'holder'], crossed: [(s) => `/v1/messages/${s.other.message}`] },
  { method: 'DELETE', route: '/v1/messages/{messageId}', path: (s) => `/v1/messages/${s.message.id}`, refused: withoutBit, crossed: [(s) => `/v1/messages/${s.other.message}`] },
  { method: 'POST', route: '/v1/channels/{channelId}/read', path: (s) => `/v1/channels/${s.text}/read`, body: () => ({ sequence: 1 }), refused: everyoneOutside, crossed: [(s) => `/v1/channels/${s.other.text}/read`], allowed: 'member' },
  // Conversations.
  { method: 'GET', route: '/v1/conversations/{conversationId}', path: (s) => `/v1/conversations/${s.direct}`, refused: ['stranger', 'outsiderOwner', 'holder'], crossed: [(s) => `/v1/conversations/${s.other.direct}`], allowed: 'member' },
  { method: 'PATCH', route: '/v1/conversations/{conversationId}', path: (s) => `/v1/conversations/${s.direct}`, body: () => ({ name: 'чужое имя' }), refused: ['stranger', 'outsiderOwner', 'holder'], crossed: [(s) => `/v1/conversations/${s.other.direct}`] },
  { method: 'DELETE', route: '/v1/conversations/{conversationId}', path: (s) => `/v1/conversations/${s.direct}`, refused: ['stranger', 'outsiderOwner', 'holder'], crossed: [(s) => `/v1/conversations/${s.other.direct}`] },
  { method: 'POST', route: '/v1/conversations/{conversationId}/participants', path: (s) => `/v1/conversations/${s.direct}/participants`, body: (s) => ({ userId: s.people.stranger.id }), refused: ['stranger', 'outsiderOwner', 'holder'], crossed: [(s) => `/v1/conversations/${s.other.direct}/participants`] },
  { method: 'DELETE', route: '/v1/conversations/{conversationId}/participants/{userId}', path: (s) => `/v1/conversations/${s.direct}/participants/${s.people.member.id}`, refused: ['stranger', 'outsiderOwner', 'holder'], crossed: [(s) => `/v1/conversations/${s.other.direct}/participants/${s.people.stranger.id}`] },
  // Calls in the direct conversation (ringing: the caller may rejoin its room).
  { method: 'POST', route: '/v1/channels/{channelId}/calls', path: (s) => `/v1/channels/${s.direct}/calls`, body: () => ({ clientId: uuid() }), refused: ['stranger', 'outsiderOwner', 'holder'], crossed: [(s) => `/v1/channels/${s.other.direct}/calls`, (s) => `/v1/channels/${s.text}/calls`] },
  // Operators' screen: nobody of the scene is a platform operator.
  { method: 'GET', route: '/v1/admin/overview', path: () => '/v1/admin/overview', refused: ['stranger', 'member', 'holder', 'owner', 'outsiderOwner'] },
  { method: 'GET', route: '/v1/admin/reports', path: () => '/v1/admin/reports', refused: ['stranger', 'member', 'holder', 'owner', 'outsiderOwner'] },
  { method: 'PATCH', route: '/v1/admin/reports/{reportId}', path: () => `/v1/admin/reports/${uuid()}`, body: () => ({ status: 'RESOLVED', resolution: 'чужое решение' }), refused: ['stranger', 'member', 'holder', 'owner', 'outsiderOwner'] },
  { method: 'POST', route: '/v1/calls/{callId}/media-token', path: (s) => `/v1/calls/${s.call}/media-token`, refused: ['stranger', 'outsiderOwner', 'holder'], crossed: [(s) => `/v1/calls/${s.other.call}/media-token`], allowed: 'owner' },
  { method: 'POST', route: '/v1/calls/{callId}/screen-share', path: (s) => `/v1/calls/${s.call}/screen-share`, body: () => ({ active: false }), refused: ['stranger', 'outsiderOwner', 'holder'], crossed: [(s) => `/v1/calls/${s.other.call}/screen-share`], allowed: 'owner' },
  ...(['accept', 'decline', 'cancel', 'leave', 'end', 'rejoin'] as const).map(
    (action): Row => ({ method: 'POST', route: `/v1/calls/{callId}/${action}`, path: (s) => `/v1/calls/${s.call}/${action}`, refused: ['stranger', 'outsiderOwner', 'holder'], crossed: [(s) => `/v1/calls/${s.other.call}/${action}`], allowed: action === 'rejoin' ? 'owner' : undefined }),
  ),
  { conversation: true, method: 'GET', route: '/v1/channels/{channelId}/messages', path: (s) => `/v1/channels/${s.direct}/messages`, refused: ['stranger', 'outsiderOwner', 'holder'], allowed: 'member' },
  { conversation: true, method: 'POST', route: '/v1/channels/{channelId}/messages', path: (s) => `/v1/channels/${s.direct}/messages`, body: () => ({ clientId: uuid(), content: 'вторжение' }), refused: ['stranger', 'outsiderOwner', 'holder'] },
  { conversation: true, method: 'PATCH', route: '/v1/messages/{messageId}', path: (s) => `/v1/messages/${s.directMessage}`, body: () => ({ content: 'подмена', version: 1 }), refused: ['stranger', 'outsiderOwner', 'holder', 'member'] },
  { conversation: true, method: 'DELETE', route: '/v1/messages/{messageId}', path: (s) => `/v1/messages/${s.directMessage}`, refused: ['stranger', 'outsiderOwner', 'holder', 'member'] },
  // Files: the upload's status is its uploader's; the file goes to those who can read its message.
  { method: 'GET', route: '/v1/uploads/{assetId}', path: (s) => `/v1/uploads/${s.asset}`, refused: ['stranger', 'member', 'holder', 'outsiderOwner'], allowed: 'owner' },
  { method: 'POST', route: '/v1/uploads/{assetId}/complete', path: (s) => `/v1/uploads/${s.asset}`+'/complete', refused: ['stranger', 'member', 'holder', 'outsiderOwner'] },
  { method: 'GET', route: '/v1/assets/{assetId}/display', path: (s) => `/v1/assets/${s.asset}/display`, refused: everyoneOutside, allowed: 'member' },
  { method: 'GET', route: '/v1/assets/{assetId}/download', path: (s) => `/v1/assets/${s.asset}/download`, refused: everyoneOutside, allowed: 'member' },
];

/** Routes that any signed-in caller may use on their own account, and the anonymous ones. */
const ownOrPublic = new Set([
  'GET /v1/health', 'GET /dev/clock', 'POST /dev/clock', 'GET /dev/mail',
  'POST /v1/auth/register', 'POST /v1/auth/login', 'POST /v1/auth/login/device', 'POST /v1/auth/refresh',
  'POST /v1/auth/logout', 'POST /v1/auth/verify-email', 'POST /v1/auth/verify-email/resend',
  'POST /v1/auth/password/forgot', 'POST /v1/auth/password/reset', 'GET /v1/invites/{code}', 'POST /v1/invites/{code}/join',
  'GET /v1/me', 'PATCH /v1/me', 'GET /v1/auth/sessions', 'DELETE /v1/auth/sessions/{sessionId}', 'POST /v1/auth/2fa/setup',
  'POST /v1/auth/2fa/confirm', 'POST /v1/auth/email/request', 'POST /v1/auth/email/confirm', 'GET /v1/communities',
  'POST /v1/communities', 'GET /v1/conversations', 'POST /v1/conversations', 'GET /v1/friends', 'DELETE /v1/friends/{friendId}',
  'GET /v1/friend-requests', 'POST /v1/friend-requests/{userId}', 'PATCH /v1/friend-requests/{requestId}', 'GET /v1/users/search',
  'POST /v1/uploads', 'GET /v1/calls/open', 'POST /v1/reports',
]);

/** Called by the media server with a token signed by its key, never with a session; call-rooms.test.ts covers its refusals. */
const mediaServerSigned = new Set(['POST /v1/media/webhook']);

function leaks(answer: Answer): string | undefined {
  const text = JSON.stringify(answer.body ?? '');
  return [SECRET, OTHER_SECRET, DIRECT_SECRET].find((secret) => text.includes(secret));
}

function send(who: Client, row: Row, path: string): Promise<Answer> {
  const body = row.body?.(scene);
  return who.request(row.method, path, body ?? (row.method === 'GET' || row.method === 'DELETE' ? undefined : {}));
}

describe('permission matrix', () => {
  it('lists every route the service registers', () => {
    const sources = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../src');
    const registered = new Set<string>();
    const walk = (dir: string) => {
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const file = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(file);
        else if (entry.name.endsWith('.cpp')) {
          for (const match of readFileSync(file, 'utf8').matchAll(/route\(\s*"([A-Z]+)",\s*"([^"]+)"/g)) registered.add(`${match[1]} ${match[2]}`);
        }
      }
    };
    walk(sources);
    const covered = new Set([...rows.map((r) => `${r.method} ${r.route}`), ...ownOrPublic, ...mediaServerSigned]);
    expect([...registered].filter((route) => !covered.has(route))).toEqual([]);
  });

  it.each(rows.map((row) => [`${row.method} ${row.route}${row.conversation ? ' in a conversation' : ''}`, row] as const))(
    '%s refuses without leaking',
    async (_name, row) => {
      const target = row.path(scene);
      const anonymous = await send(scene.anonymous, row, target);
      expect(anonymous.status, 'anonymous').toBe(401);
      expect(leaks(anonymous)).toBeUndefined();
      for (const actor of row.refused) {
        const answer = await send(scene.people[actor as Exclude<Actor, 'anonymous'>].client, row, target);
        expect([403, 404], `${actor} got ${answer.status} ${JSON.stringify(answer.body)}`).toContain(answer.status);
        expect(leaks(answer), actor).toBeUndefined();
      }
      for (const crossed of row.crossed ?? []) {
        const answer = await send(scene.people.owner.client, row, crossed(scene));
        expect([400, 403, 404], `crossed ${crossed(scene)} got ${answer.status} ${JSON.stringify(answer.body)}`).toContain(answer.status);
        expect(leaks(answer)).toBeUndefined();
      }
      if (row.allowed) {
        const answer = await send(scene.people[row.allowed as Exclude<Actor, 'anonymous'>].client, row, target);
        expect(answer.status, `${row.allowed} got ${answer.status} ${JSON.stringify(answer.body)}`).toBeLessThan(300);
      }
    },
  );

  it('left the protected data as it was', async () => {
    const { owner, member } = scene.people;
    const page = await ok(owner.client.get(`/v1/channels/${scene.text}/messages`), 'page');
    const original = (page.messages ?? page).find((m: any) => m.id === scene.message.id);
    expect(original).toMatchObject({ content: SECRET, version: scene.message.version });
    const role = (await ok(owner.client.get(`/v1/communities/${scene.community}`), 'detail')).roles.find((r: any) => r.id === scene.role);
    expect(role.permissions).toBe(MANAGE_BITS);
    const direct = await ok(member.client.get(`/v1/conversations/${scene.direct}`), 'direct');
    expect(direct.participants.map((p: any) => p.id ?? p.userId).sort()).toEqual([owner.id, member.id].sort());
    const other = await ok(scene.people.outsiderOwner.client.get(`/v1/channels/${scene.other.text}/messages`), 'other page');
    expect((other.messages ?? other).some((m: any) => m.content === OTHER_SECRET)).toBe(true);
  });

  it('delivers a channel only to those who may read it', async () => {
    const sockets: Socket[] = [];
    const connect = (who: Account) =>
      new Promise<Socket>((resolve, reject) => {
        const socket = io(`${service.base}/realtime`, { auth: { token: who.client.token }, reconnection: false, forceNew: true });
        sockets.push(socket);
        socket.once('connect', () => resolve(socket));
        socket.once('connect_error', reject);
      });
    try {
      const listeners = {
        stranger: await connect(scene.people.stranger),
        outsiderOwner: await connect(scene.people.outsiderOwner),
        holder: await connect(scene.people.holder),
        member: await connect(scene.people.member),
      };
      const heard: string[] = [];
      for (const [name, socket] of Object.entries(listeners)) {
        for (const event of ['message:created', 'typing:changed', 'message:updated']) {
          socket.on(event, (payload: any) => heard.push(`${name} ${event} ${payload?.channelId ?? ''} ${payload?.content ?? ''}`));
        }
        for (const channelId of [scene.text, scene.direct]) socket.emit('channel:subscribe', { channelId });
      }
      // The subscriptions land asynchronously: the owner posts until the member
      // has heard both channels, which proves every socket's requests were handled.
      for (const channelId of [scene.text, scene.direct]) {
        const secret = channelId === scene.text ? SECRET : DIRECT_SECRET;
        for (let heardIt = false; !heardIt; ) {
          const proof = uuid();
          await ok(scene.people.owner.client.post(`/v1/channels/${channelId}/messages`, { clientId: uuid(), content: `${secret} ${proof}` }), 'post');
          await new Promise((resolve) => setTimeout(resolve, 200));
          heardIt = heard.some((line) => line.startsWith('member message:created') && line.includes(proof));
        }
      }
      const leaked = heard.filter(
        (line) => line.startsWith('stranger') || line.startsWith('outsiderOwner') || (line.startsWith('holder') && line.includes(scene.direct)),
      );
      expect(leaked).toEqual([]);
    } finally {
      for (const socket of sockets) socket.close();
    }
  });
});
