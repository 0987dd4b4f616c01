// The operators' API over real HTTP: who may see the metrics and the report
// queue, how reports are filed (validation, what the reporter may name) and
// decided, and the demo queue of a seeded database.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { Client, signUp, startService, type Account, type Service } from './harness';

const DEMO_PASSWORD = 'demo-pass-admin';

let service: Service;
let operator: Client;
let owner: Account;
let member: Account;
let stranger: Account;
let channelId: string;
let privateChannelId: string;
let inviteCode: string;

beforeAll(async () => {
  service = await startService({ args: ['--seed', 'demo', '--demo-password', DEMO_PASSWORD] });
  operator = new Client(service.base);
  const login = await operator.post('/v1/auth/login', { login: 'alice', password: DEMO_PASSWORD });
  expect(login.body.user.accountRole).toBe('PLATFORM_ADMIN');
  operator.token = login.body.accessToken;

  [owner, member, stranger] = await Promise.all([signUp(service), signUp(service), signUp(service)]);
  const created = await owner.client.post('/v1/communities', { name: 'Жалобы' });
  expect(created.status).toBe(201);
  const communityId = created.body.id as string;
  channelId = created.body.channels.find((c: { kind: string }) => c.kind === 'TEXT').id;
  const hidden = await owner.client.post(`/v1/communities/${communityId}/channels`, {
    name: 'штаб',
    kind: 'TEXT',
    isPrivate: true,
  });
  expect(hidden.status).toBe(201);
  privateChannelId = hidden.body.id;
  const invite = await owner.client.post(`/v1/communities/${communityId}/invites`, {});
  inviteCode = new URL(invite.body.url).searchParams.get('code')!;
  expect((await member.client.post(`/v1/invites/${inviteCode}/join`)).status).toBe(200);
});

afterAll(async () => {
  await service?.stop();
});

async function postMessage(author: Account, channel: string, content: string): Promise<string> {
  const sent = await author.client.post(`/v1/channels/${channel}/messages`, {
    clientId: crypto.randomUUID(),
    content,
  });
  expect(sent.status).toBe(201);
  return sent.body.id;
}

describe('who may use the operators\' endpoints', () => {
  const endpoints: Array<[string, string, unknown?]> = [
    ['GET', '/v1/admin/overview'],
    ['GET', '/v1/admin/reports'],
    ['PATCH', `/v1/admin/reports/${crypto.randomUUID()}`, { status: 'RESOLVED', resolution: 'x' }],
  ];

  it.each(endpoints)('%s %s: 401 anonymous, 403 member, answered for the operator', async (method, path, body) => {
    const anonymous = await new Client(service.base).request(method, path, body);
    expect(anonymous.status).toBe(401);
    expect(anonymous.body.message).toBeTruthy();

    const refused = await member.client.request(method, path, body);
    expect(refused.status).toBe(403);
    expect(refused.body).toMatchObject({ code: 'FORBIDDEN', message: 'Platform operator access required' });

    const answered = await operator.request(method, path, body);
    // The decision names no report, so the operator gets 404 past the checks.
    expect(answered.status).toBe(method === 'PATCH' ? 404 : 200);
  });
});

describe('overview', () => {
  it('counts from the database at the time of the request, in a fixed order', async () => {
    const before = await operator.get('/v1/admin/overview');
    expect(before.status).toBe(200);
    expect(Object.keys(before.body)).toEqual([
      'users',
      'communities',
      'messagesLast24Hours',
      'activeSessions',
      'openReports',
      'peopleInVoiceRooms',
    ]);
    for (const value of Object.values(before.body)) expect(Number.isInteger(value)).toBe(true);

    await signUp(service);
    await postMessage(owner, channelId, 'ещё одно');
    await member.client.post('/v1/reports', { category: 'SPAM', description: 'реклама', targetUserId: owner.id });
    const after = (await operator.get('/v1/admin/overview')).body;
    expect(after.users).toBe(before.body.users + 1);
    expect(after.messagesLast24Hours).toBe(before.body.messagesLast24Hours + 1);
    expect(after.activeSessions).toBe(before.body.activeSessions + 1);
    expect(after.openReports).toBe(before.body.openReports + 1);
    expect(after.peopleInVoiceRooms).toBe(0);
  });
});

describe('filing a report', () => {
  it.each([
    ['no target', { category: 'SPAM', description: 'x' }, 400],
    ['both targets', { category: 'SPAM', description: 'x', targetUserId: crypto.randomUUID(), messageId: crypto.randomUUID() }, 400],
    ['unknown category', { category: 'RUDE', description: 'x', targetUserId: crypto.randomUUID() }, 400],
    ['empty description', { category: 'SPAM', description: '  ', targetUserId: crypto.randomUUID() }, 400],
    ['description over 1000', { category: 'SPAM', description: 'я'.repeat(1001), targetUserId: crypto.randomUUID() }, 400],
  ])('refuses %s with the validation answer', async (_name, body, status) => {
    const answer = await member.client.post('/v1/reports', body);
    expect(answer.status).toBe(status);
    expect(answer.body.code).toBe('VALIDATION_ERROR');
    expect(answer.body.issues.length).toBeGreaterThan(0);
  });

  it('needs a session', async () => {
    const answer = await new Client(service.base).post('/v1/reports', {
      category: 'SPAM',
      description: 'x',
      targetUserId: owner.id,
    });
    expect(answer.status).toBe(401);
  });

  it('names only what the reporter can see', async () => {
    const visible = await postMessage(owner, channelId, 'видно всем');
    const hidden = await postMessage(owner, privateChannelId, 'только для управляющих');
    const cases: Array<[string, Account, Record<string, string>, number]> = [
      ['a co-member', member, { targetUserId: owner.id }, 201],
      ['a message in a readable channel', member, { messageId: visible }, 201],
      ['a message in a private channel', member, { messageId: hidden }, 404],
      ['a message of a community one is not in', stranger, { messageId: visible }, 404],
      ['a user sharing nothing', stranger, { targetUserId: owner.id }, 404],
      ['an unknown user', member, { targetUserId: crypto.randomUUID() }, 404],
      ['oneself', member, { targetUserId: member.id }, 400],
    ];
    for (const [name, who, target, status] of cases) {
      const answer = await who.client.post('/v1/reports', { category: 'OTHER', description: name, ...target });
      expect(answer.status, name).toBe(status);
    }
  });

  it('shows up in the operators\' queue, oldest first, with the fields the screen reads', async () => {
    const message = await postMessage(owner, channelId, 'спорное сообщение');
    const filed = await member.client.post('/v1/reports', { category: 'HATE', description: 'о сообщении', messageId: message });
    expect(filed.status).toBe(201);
    const queue = (await operator.get('/v1/admin/reports')).body as Array<Record<string, any>>;
    const times = queue.map((r) => Date.parse(r.createdAt));
    expect(times).toEqual([...times].sort((a, b) => a - b));
    const report = queue.find((r) => r.id === filed.body.id)!;
    expect(report).toMatchObject({
      category: 'HATE',
      description: 'о сообщении',
      reporter: { id: member.id, handle: member.handle },
      message: { id: message, channelId, content: 'спорное сообщение' },
    });
    expect(report.targetUser).toBeUndefined();
    const aboutUser = queue.find((r) => r.targetUser?.id === owner.id)!;
    expect(aboutUser.targetUser.handle).toBe(owner.handle);
  });
});

describe('the report rate limit', () => {
  it('refuses a reporter after twenty reports in an hour, and only that reporter', async () => {
    const busy = await signUp(service);
    expect((await busy.client.post(`/v1/invites/${inviteCode}/join`)).status).toBe(200);
    const report = () => busy.client.post('/v1/reports', { category: 'SPAM', description: 'снова', targetUserId: owner.id });
    for (let i = 0; i < 20; i += 1) expect((await report()).status).toBe(201);
    const refused = await report();
    expect(refused.status).toBe(429);
    expect(refused.body.code).toBe('RATE_LIMITED');
    // Other reporters are not held back.
    expect((await member.client.post('/v1/reports', { category: 'SPAM', description: 'x', targetUserId: owner.id })).status).toBe(201);
  });
});

describe('deciding a report', () => {
  async function file(): Promise<string> {
    const answer = await member.client.post('/v1/reports', {
      category: 'HARASSMENT',
      description: 'решение',
      targetUserId: owner.id,
    });
    expect(answer.status).toBe(201);
    return answer.body.id;
  }

  it.each(['RESOLVED', 'REJECTED'])('%s once, then 409; it leaves the queue', async (status) => {
    const id = await file();
    const decided = await operator.patch(`/v1/admin/reports/${id}`, { status, resolution: 'Action reviewed by operator' });
    expect(decided.status).toBe(200);
    expect(decided.body).toMatchObject({ id, status, resolution: 'Action reviewed by operator' });
    expect(Date.parse(decided.body.decidedAt)).not.toBeNaN();
    expect(decided.body.decidedBy).toBeTruthy();

    const again = await operator.patch(`/v1/admin/reports/${id}`, { status: 'REJECTED', resolution: 'again' });
    expect(again.status).toBe(409);
    expect(again.body.message).toBeTruthy();
    const queue = (await operator.get('/v1/admin/reports')).body as Array<{ id: string }>;
    expect(queue.some((r) => r.id === id)).toBe(false);
  });

  it.each([
    ['an unknown report', () => crypto.randomUUID(), { status: 'RESOLVED', resolution: 'r' }, 404],
    ['a malformed id', () => 'not-an-id', { status: 'RESOLVED', resolution: 'r' }, 404],
  ])('answers %s with %#', async (_name, id, body, status) => {
    expect((await operator.patch(`/v1/admin/reports/${id()}`, body)).status).toBe(status);
  });

  it.each([
    ['OPEN as a decision', { status: 'OPEN', resolution: 'r' }],
    ['an empty resolution', { status: 'RESOLVED', resolution: '' }],
    ['a resolution over 500', { status: 'RESOLVED', resolution: 'r'.repeat(501) }],
  ])('refuses %s and keeps the report open', async (_name, body) => {
    const id = await file();
    const answer = await operator.patch(`/v1/admin/reports/${id}`, body);
    expect(answer.status).toBe(400);
    expect(answer.body.code).toBe('VALIDATION_ERROR');
    const queue = (await operator.get('/v1/admin/reports')).body as Array<{ id: string }>;
    expect(queue.some((r) => r.id === id)).toBe(true);
  });
});

describe('the demo database', () => {
  it('starts with open reports about a user and about a message, and counts a day of messages', async () => {
    const fresh = await startService({ args: ['--seed', 'demo', '--demo-password', DEMO_PASSWORD] });
    try {
      const client = new Client(fresh.base);
      const login = await client.post('/v1/auth/login', { login: 'alice', password: DEMO_PASSWORD });
      client.token = login.body.accessToken;
      const queue = (await client.get('/v1/admin/reports')).body as Array<Record<string, any>>;
      expect(queue.length).toBeGreaterThanOrEqual(2);
      expect(queue.some((r) => r.targetUser)).toBe(true);
      expect(queue.some((r) => r.message && !r.targetUser)).toBe(true);
      const overview = (await client.get('/v1/admin/overview')).body;
      expect(overview.openReports).toBe(queue.length);
      expect(overview.messagesLast24Hours).toBeGreaterThan(0);

      // The seeded history leaves the 24-hour window as time passes.
      await fresh.advance(25 * 3600);
      const relogin = await client.post('/v1/auth/login', { login: 'alice', password: DEMO_PASSWORD });
      client.token = relogin.body.accessToken;
      expect((await client.get('/v1/admin/overview')).body.messagesLast24Hours).toBe(0);
    } finally {
      await fresh.stop();
    }
  });
});
