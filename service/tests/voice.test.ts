// Voice rooms through the service and the real media server: who gets a media
// grant and with which rights, whether the media server accepts the token,
// screen-share announcements, occupancy read from the live rooms, moderation
// reaching the room, and the service carrying on when the media server is down.
import WebSocket from 'ws';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { apiKey, apiSecret, startMediaServer, type MediaServer } from '../../e2e/media/harness';
import { signUp, startService, type Account, type Service } from './harness';

const CONNECT_VOICE = 1 << 5;
const SPEAK = 1 << 6;
const SHARE_SCREEN = 1 << 7;

let media: MediaServer;
let service: Service;
let owner: Account;
let member: Account;
let quiet: Account; // a member whose everyone role was stripped of voice rights by a role
let stranger: Account;
let community: string;
let voice: string;
let text: string;
const sockets: WebSocket[] = [];

async function ok<T = any>(answer: Promise<{ status: number; body: T }>, what: string): Promise<T> {
  const got = await answer;
  if (got.status >= 300) throw new Error(`${what}: ${got.status} ${JSON.stringify(got.body)}`);
  return got.body;
}

function claims(token: string): any {
  return JSON.parse(Buffer.from(token.split('.')[1]!, 'base64url').toString());
}

/** Joins the room with the grant's token the way the client's signalling does, without media. */
function joinRoom(grant: { url: string; token: string }): Promise<WebSocket> {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(`${grant.url}/rtc?access_token=${grant.token}&auto_subscribe=1&protocol=16`);
    sockets.push(socket);
    socket.once('message', () => resolve(socket));
    socket.once('error', reject);
    socket.once('unexpected-response', (_request, response) => reject(new Error(`refused: ${response.statusCode}`)));
  });
}

beforeAll(async () => {
  media = await startMediaServer();
  service = await startService({
    env: { OSTREL_MEDIA_URL: media.url, OSTREL_MEDIA_API_KEY: apiKey, OSTREL_MEDIA_API_SECRET: apiSecret },
  });
  owner = await signUp(service);
  member = await signUp(service);
  quiet = await signUp(service);
  stranger = await signUp(service);
  const created = await ok(owner.client.post('/v1/communities', { name: 'Эфир' }), 'community');
  community = created.id;
  voice = (await ok(owner.client.post(`/v1/communities/${community}/channels`, { name: 'голос', kind: 'VOICE' }), 'voice')).id;
  text = (await ok(owner.client.post(`/v1/communities/${community}/channels`, { name: 'текст', kind: 'TEXT' }), 'text')).id;
  const invite = await ok(owner.client.post(`/v1/communities/${community}/invites`, {}), 'invite');
  const code = new URL(invite.url).searchParams.get('code')!;
  for (const person of [member, quiet]) await ok(person.client.post(`/v1/invites/${code}/join`), 'join');
  // The everyone role keeps reading rights only; members get voice rights from a role.
  const detail = await ok(owner.client.get(`/v1/communities/${community}`), 'detail');
  const everyone = detail.roles.find((role: any) => role.isDefault);
  await ok(owner.client.patch(`/v1/communities/${community}/roles/${everyone.id}`, { permissions: 1 | 2 }), 'everyone');
  const voiceRole = (await ok(owner.client.post(`/v1/communities/${community}/roles`, { name: 'голоса', permissions: 1 | CONNECT_VOICE | SPEAK | SHARE_SCREEN }), 'role')).id;
  const memberId = detail.members.find((m: any) => m.userId === member.id).id;
  await ok(owner.client.request('PUT', `/v1/communities/${community}/roles/${voiceRole}/members/${memberId}`), 'give');
}, 120000);

afterAll(async () => {
  for (const socket of sockets) socket.close();
  await service?.stop();
  await media?.stop();
});

describe('media grants', () => {
  const refusals = [
    { name: 'a text channel', who: () => member, channel: () => text, status: 400, message: 'This channel is not a voice channel' },
    { name: 'a stranger to the community', who: () => stranger, channel: () => voice, status: 404, message: 'Channel not found' },
    { name: 'a member without CONNECT_VOICE', who: () => quiet, channel: () => voice, status: 403, message: 'join this voice channel' },
    { name: 'an unknown channel', who: () => member, channel: () => crypto.randomUUID(), status: 404, message: 'Channel not found' },
  ];

  it.each(refusals)('refuses $name', async ({ who, channel, status, message }) => {
    const answer = await who().client.post(`/v1/channels/${channel()}/media-token`);
    expect(answer.status).toBe(status);
    expect(JSON.stringify(answer.body)).toContain(message);
  });

  it('grants the room of the channel, and the media server accepts the token', async () => {
    const grant = await ok(member.client.post(`/v1/channels/${voice}/media-token`), 'grant');
    expect(grant).toMatchObject({ url: media.url, canSpeak: true, screenShareAvailable: true });
    const payload = claims(grant.token);
    expect(payload).toMatchObject({ iss: apiKey, sub: member.id, video: { room: `channel:${voice}`, roomJoin: true, canPublish: true } });
    expect(payload.video.canPublishSources.sort()).toEqual(['microphone', 'screen_share', 'screen_share_audio']);
    const validated = await fetch(`${media.httpUrl}/rtc/validate?access_token=${grant.token}`);
    expect(validated.status).toBe(200);
  });

  it('says canSpeak false after a MUTE, in the grant and in its token, until UNMUTE', async () => {
    const moderate = (action: string) => ok(owner.client.post(`/v1/communities/${community}/moderate/${member.id}`, { action }), action);
    await moderate('MUTE');
    const muted = await ok(member.client.post(`/v1/channels/${voice}/media-token`), 'grant');
    expect(muted.canSpeak).toBe(false);
    expect(claims(muted.token).video.canPublishSources).not.toContain('microphone');
    await moderate('UNMUTE');
    const unmuted = await ok(member.client.post(`/v1/channels/${voice}/media-token`), 'grant');
    expect(unmuted.canSpeak).toBe(true);
  });
});

describe('screen-share announcements', () => {
  it('refuses a member without SHARE_SCREEN and a body that is not the rule', async () => {
    const detail = await ok(owner.client.get(`/v1/communities/${community}`), 'detail');
    const role = (await ok(owner.client.post(`/v1/communities/${community}/roles`, { name: 'слушатели', permissions: 1 | CONNECT_VOICE }), 'role')).id;
    const quietId = detail.members.find((m: any) => m.userId === quiet.id).id;
    await ok(owner.client.request('PUT', `/v1/communities/${community}/roles/${role}/members/${quietId}`), 'give');
    const refused = await quiet.client.post(`/v1/channels/${voice}/screen-share`, { active: true });
    expect(refused.status).toBe(403);
    const grant = await ok(quiet.client.post(`/v1/channels/${voice}/media-token`), 'grant');
    expect(grant).toMatchObject({ canSpeak: false, screenShareAvailable: false });
    expect(claims(grant.token).video.canPublish).toBe(false);
    expect((await member.client.post(`/v1/channels/${voice}/screen-share`, { active: 'yes' })).status).toBe(400);
  });
});

describe('voice occupants', () => {
  const occupantsOf = async (who: Account) => {
    const list = await ok(who.client.get(`/v1/communities/${community}/voice-occupants`), 'occupants');
    return list.find((entry: any) => entry.channelId === voice).occupants as any[];
  };

  it('lists who is in the room, with the announced screen share, and moderation reaches the room', async () => {
    expect(await occupantsOf(owner)).toEqual([]);
    const socket = await joinRoom(await ok(member.client.post(`/v1/channels/${voice}/media-token`), 'grant'));
    expect((await member.client.post(`/v1/channels/${voice}/screen-share`, { active: true })).status).toBe(204);
    const [occupant] = await occupantsOf(owner);
    expect(occupant).toMatchObject({
      identity: member.id,
      handle: member.handle,
      displayName: `Name ${member.handle}`,
      avatarAssetId: null,
      microphoneEnabled: false,
      screenSharing: true,
    });
    await ok(member.client.post(`/v1/channels/${voice}/screen-share`, { active: false }), 'unshare');
    expect((await occupantsOf(owner))[0].screenSharing).toBe(false);

    const closed = new Promise((resolve) => socket.once('close', resolve));
    await ok(owner.client.post(`/v1/communities/${community}/moderate/${member.id}`, { action: 'KICK' }), 'kick');
    await closed;
    await expect.poll(() => occupantsOf(owner)).toEqual([]);
  });

  it('dates media grants by the real time, which a moved development clock leaves alone', async () => {
    await service.advance(3 * 60);
    const grant = await ok(owner.client.post(`/v1/channels/${voice}/media-token`), 'grant');
    const { nbf, exp } = claims(grant.token);
    const now = Date.now() / 1000;
    expect(nbf).toBeLessThanOrEqual(now);
    expect(exp).toBeGreaterThan(now);
    (await joinRoom(grant)).close();
  });

  it('keeps answering, with empty rooms and a logged warning, while the media server is down', async () => {
    await media.stop();
    const list = await ok(owner.client.get(`/v1/communities/${community}/voice-occupants`), 'occupants');
    expect(list).toContainEqual({ channelId: voice, occupants: [] });
    expect(list.every((entry: any) => entry.occupants.length === 0)).toBe(true);
    expect(service.logs.some((record) => record.event === 'media_server_unreachable')).toBe(true);
  });
});
