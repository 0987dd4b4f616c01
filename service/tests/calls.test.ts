// Calls over real HTTP and the gateway: the state machine as a table of
// (state, request, who) → (answer, call status, recipients, system line),
// ringing that runs out on the development clock and across a restart, an
// idempotent start, and the events each person of the call receives.
import { io, type Socket } from 'socket.io-client';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Client, signUp, startService, type Account, type Service } from './harness';

let service: Service;
const opened: Socket[] = [];
// Registrations are rate-limited per address: a pool of people, one new pair
// (a new direct conversation) or a new group for each scene.
let people: Account[] = [];
let outsider: Account;
let pairs: [number, number][] = [];
beforeAll(async () => {
  service = await startService({ args: ['--access-ttl', '86400'] });
  const accounts = await Promise.all(Array.from({ length: 13 }, () => signUp(service)));
  outsider = accounts.pop()!;
  people = accounts;
  pairs = people.flatMap((_, i) => people.slice(i + 1).map((__, j) => [i, i + 1 + j] as [number, number]));
});
afterAll(async () => {
  for (const socket of opened) socket.close();
  await service?.stop();
});

const uuid = () => crypto.randomUUID();

interface Scene {
  caller: Account;
  others: Account[];
  outsider: Account;
  channelId: string;
}

/** A new conversation of a caller with `count` others (a direct one for one). */
async function conversation(count = 1): Promise<Scene> {
  const [a, b] = pairs.shift()!;
  const caller = people[a]!;
  const others = [people[b]!];
  // A group adds the next person who is neither of the pair.
  if (count === 2) others.push(people.find((_, i) => i !== a && i !== b && i > b) ?? people.find((_, i) => i !== a && i !== b)!);
  const made = await caller.client.post('/v1/conversations', { participantIds: others.map((o) => o.id) });
  expect(made.status).toBeLessThan(300);
  return { caller, others, outsider, channelId: made.body.id };
}

async function start(scene: Scene, clientId = uuid()) {
  const started = await scene.caller.client.post(`/v1/channels/${scene.channelId}/calls`, { clientId });
  expect(started.status, JSON.stringify(started.body)).toBe(201);
  return started.body.id as string;
}

async function systemLines(scene: Scene) {
  const history = await scene.caller.client.get(`/v1/channels/${scene.channelId}/messages`);
  return (history.body as { kind: string; content: string }[])
    .filter((m) => m.kind === 'CALL_EVENT' || m.kind === 'MISSED_CALL')
    .map((m) => `${m.kind}: ${m.content}`);
}

/** The recipients' statuses in the order of `order` (default: as the call lists them). */
const recipients = (call: any, order?: Account[]) =>
  (order ? order.map((o) => call.recipients.find((r: any) => r.user.id === o.id)) : call.recipients)
    .map((r: any) => r.status)
    .join(',');

type Who = 'caller' | 'first' | 'second' | 'outsider';
const person = (scene: Scene, who: Who): Account =>
  who === 'caller' ? scene.caller : who === 'outsider' ? scene.outsider : scene.others[who === 'first' ? 0 : 1]!;

interface Case {
  name: string;
  people?: number;
  before: [Who, string][]; // requests that bring the call to its state
  request: [Who, string];
  status: number;
  call?: string; // the call's status afterwards
  recipients?: string;
  line?: RegExp;
}

const cases: Case[] = [
  { name: 'a recipient accepts a ringing call', before: [], request: ['first', 'accept'], status: 200, call: 'ACTIVE', recipients: 'ACCEPTED' },
  { name: 'the only recipient declines', before: [], request: ['first', 'decline'], status: 200, call: 'DECLINED', recipients: 'DECLINED', line: /^CALL_EVENT: Звонок отклонён$/ },
  { name: 'the caller cancels while ringing', before: [], request: ['caller', 'cancel'], status: 200, call: 'CANCELED', recipients: 'EXPIRED', line: /^CALL_EVENT: Звонок отменён$/ },
  { name: 'a recipient cannot cancel', before: [], request: ['first', 'cancel'], status: 403, call: 'RINGING', recipients: 'PENDING' },
  { name: 'nobody ends a ringing call', before: [], request: ['caller', 'end'], status: 409, call: 'RINGING' },
  { name: 'the caller cannot leave a ringing call', before: [], request: ['caller', 'leave'], status: 409, call: 'RINGING' },
  { name: 'the caller cannot accept', before: [], request: ['caller', 'accept'], status: 409, call: 'RINGING' },
  { name: 'a pending recipient cannot rejoin', before: [], request: ['first', 'rejoin'], status: 409, call: 'RINGING' },
  { name: 'an outsider learns nothing', before: [], request: ['outsider', 'accept'], status: 404, call: 'RINGING' },
  { name: 'a second accept', before: [['first', 'accept']], request: ['first', 'accept'], status: 409, call: 'ACTIVE' },
  { name: 'the caller ends an active call', before: [['first', 'accept']], request: ['caller', 'end'], status: 200, call: 'ENDED', recipients: 'ACCEPTED', line: /^CALL_EVENT: Звонок завершён · 0:\d\d$/ },
  { name: 'a recipient cannot end it', before: [['first', 'accept']], request: ['first', 'end'], status: 403, call: 'ACTIVE' },
  { name: 'one leaves, the caller stays', before: [['first', 'accept']], request: ['first', 'leave'], status: 200, call: 'ACTIVE' },
  { name: 'the last one out ends it', before: [['first', 'accept'], ['first', 'leave']], request: ['caller', 'leave'], status: 200, call: 'ENDED', line: /^CALL_EVENT: Звонок завершён/ },
  { name: 'one who left rejoins', before: [['first', 'accept'], ['first', 'leave']], request: ['first', 'rejoin'], status: 200, call: 'ACTIVE' },
  { name: 'nothing after the end', before: [['first', 'accept'], ['caller', 'end']], request: ['first', 'rejoin'], status: 409, call: 'ENDED' },
  { name: 'a declined call cannot be accepted', before: [['first', 'decline']], request: ['first', 'accept'], status: 409, call: 'DECLINED' },
  { name: 'a group rings on after one declines', people: 2, before: [['first', 'decline']], request: ['second', 'decline'], status: 200, call: 'DECLINED', recipients: 'DECLINED,DECLINED' },
  { name: 'one decline leaves a group ringing', people: 2, before: [], request: ['first', 'decline'], status: 200, call: 'RINGING', recipients: 'DECLINED,PENDING' },
  { name: 'a late recipient still answers an active group call', people: 2, before: [['first', 'accept']], request: ['second', 'accept'], status: 200, call: 'ACTIVE', recipients: 'ACCEPTED,ACCEPTED' },
  { name: 'a late recipient may decline an active group call', people: 2, before: [['first', 'accept']], request: ['second', 'decline'], status: 200, call: 'ACTIVE', recipients: 'ACCEPTED,DECLINED' },
];

describe('the call state machine', () => {
  it.each(cases.map((c) => [c.name, c] as const))('%s', async (_, c) => {
    const scene = await conversation(c.people ?? 1);
    const id = await start(scene);
    for (const [who, action] of c.before) {
      const answer = await person(scene, who).client.post(`/v1/calls/${id}/${action}`);
      expect(answer.status, `${who} ${action}: ${JSON.stringify(answer.body)}`).toBe(200);
    }
    const [who, action] = c.request;
    const answer = await person(scene, who).client.post(`/v1/calls/${id}/${action}`);
    expect(answer.status, JSON.stringify(answer.body)).toBe(c.status);
    if (c.status >= 400) expect(answer.body.message).toEqual(expect.any(String));
    const open = (await scene.caller.client.get('/v1/calls/open')).body as any[];
    const held = open.find((call) => call.id === id);
    const final = ['DECLINED', 'MISSED', 'CANCELED', 'ENDED'].includes(c.call!);
    expect(held?.status ?? 'gone').toBe(final ? 'gone' : c.call);
    if (c.status === 200) {
      expect(answer.body.status).toBe(c.call);
      if (c.recipients) expect(recipients(answer.body, scene.others)).toBe(c.recipients);
    }
    // One line for the outcome of a call, none while it is open.
    const lines = await systemLines(scene);
    expect(lines).toHaveLength(final ? 1 : 0);
    if (c.line) expect(lines[0]).toMatch(c.line);
  });
});

describe('starting a call', () => {
  it('gives the same call for the same client id and never a second open one', async () => {
    const scene = await conversation();
    const clientId = uuid();
    const id = await start(scene, clientId);
    const again = await scene.caller.client.post(`/v1/channels/${scene.channelId}/calls`, { clientId });
    expect([again.status, again.body.id]).toEqual([200, id]);
    const second = await scene.caller.client.post(`/v1/channels/${scene.channelId}/calls`, { clientId: uuid() });
    expect([second.status, second.body.code]).toEqual([409, 'CALL_IN_PROGRESS']);
    const fromOther = await scene.others[0]!.client.post(`/v1/channels/${scene.channelId}/calls`, { clientId: uuid() });
    expect(fromOther.status).toBe(409);
  });

  it('refuses community channels, strangers and bad bodies', async () => {
    const scene = await conversation();
    const community = await scene.caller.client.post('/v1/communities', { name: 'Звонки' });
    const text = community.body.channels.find((c: { kind: string }) => c.kind === 'TEXT').id;
    const cases: [Account, string, unknown, number][] = [
      [scene.caller, text, { clientId: uuid() }, 400],
      [scene.outsider, scene.channelId, { clientId: uuid() }, 404],
      [scene.caller, uuid(), { clientId: uuid() }, 404],
      [scene.caller, 'not-an-id', { clientId: uuid() }, 404],
      [scene.caller, scene.channelId, { clientId: 'nope' }, 400],
      [scene.caller, scene.channelId, { clientId: uuid(), extra: 1 }, 400],
      [scene.caller, scene.channelId, [], 400],
    ];
    for (const [who, channel, body, status] of cases) {
      const answer = await who.client.post(`/v1/channels/${channel}/calls`, body);
      expect(answer.status, `${channel} ${JSON.stringify(body)}`).toBe(status);
      expect(answer.body.message).toEqual(expect.any(String));
    }
    const open = (await scene.caller.client.get('/v1/calls/open')).body as { channelId: string }[];
    expect(open.filter((c) => c.channelId === scene.channelId || c.channelId === text)).toEqual([]);
  });

  it('lists open calls for their people only, newest first', async () => {
    const [caller, first, second] = await Promise.all([signUp(service), signUp(service), signUp(service)]);
    const withFirst = await caller.client.post('/v1/conversations', { participantIds: [first.id] });
    const withSecond = await caller.client.post('/v1/conversations', { participantIds: [second.id] });
    const older = await start({ caller, others: [first], outsider, channelId: withFirst.body.id });
    const newer = await start({ caller, others: [second], outsider, channelId: withSecond.body.id });
    const ids = async (who: Account) => (await who.client.get('/v1/calls/open')).body.map((c: { id: string }) => c.id);
    expect(await ids(caller)).toEqual([newer, older]);
    expect(await ids(first)).toEqual([older]);
    expect(await ids(outsider)).not.toContain(older);
    expect((await outsider.client.post(`/v1/calls/${older}/rejoin`)).status).toBe(404);
    await caller.client.post(`/v1/calls/${newer}/cancel`);
    expect(await ids(caller)).toEqual([older]);
  });
});

function connect(account: Account): Promise<Socket> {
  const socket = io(`${service.base}/realtime`, { auth: { token: account.client.token }, reconnection: false, forceNew: true });
  opened.push(socket);
  return new Promise((resolve, reject) => {
    socket.once('connect', () => resolve(socket));
    socket.once('connect_error', reject);
  });
}

function next<T = any>(socket: Socket, event: string, matches: (payload: T) => boolean = () => true): Promise<T> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${event} within 10 s`)), 10000);
    const listener = (payload: T) => {
      if (!matches(payload)) return;
      clearTimeout(timer);
      socket.off(event, listener);
      resolve(payload);
    };
    socket.on(event, listener);
  });
}

describe('what the people of a call hear', () => {
  it('rings the recipient, tells the caller of the answer and both of the end', async () => {
    const scene = await conversation();
    const [atCaller, atRecipient] = await Promise.all([connect(scene.caller), connect(scene.others[0]!)]);
    const incoming = next(atRecipient, 'call:incoming');
    const notified = next(atRecipient, 'notification:created', (n: any) => n.data?.callId !== undefined);
    const id = await start(scene);
    expect((await incoming).id).toBe(id);
    expect(await notified).toMatchObject({ body: 'Входящий звонок', data: { channelId: scene.channelId, callId: id } });

    const answered = next(atCaller, 'call:changed', (c: any) => c.id === id);
    await scene.others[0]!.client.post(`/v1/calls/${id}/accept`);
    expect((await answered).status).toBe('ACTIVE');

    const ended = [atCaller, atRecipient].map((s) => next(s, 'call:changed', (c: any) => c.status === 'ENDED'));
    const line = next(atRecipient, 'message:activity', (a: any) => a.message.kind === 'CALL_EVENT');
    await scene.caller.client.post(`/v1/calls/${id}/end`);
    await Promise.all(ended);
    expect((await line).channelId).toBe(scene.channelId);
  });

  it('misses a call nobody answered once the ringing time is over', async () => {
    const scene = await conversation(2);
    const atRecipient = await connect(scene.others[1]!);
    const id = await start(scene);
    const missed = next(atRecipient, 'call:changed', (c: any) => c.id === id);
    const notified = next(atRecipient, 'notification:created', (n: any) => n.data?.callId === id && n.body === 'Пропущенный звонок');
    await service.advance(46);
    const call = await missed;
    expect([call.status, recipients(call)]).toEqual(['MISSED', 'EXPIRED,EXPIRED']);
    expect((await notified).data.callId).toBe(id);
    expect(await systemLines(scene)).toEqual(['MISSED_CALL: Пропущенный звонок']);
  });

  it('stops ringing late recipients of an answered group call at the ringing time', async () => {
    const scene = await conversation(2);
    const id = await start(scene);
    await scene.others[0]!.client.post(`/v1/calls/${id}/accept`);
    await service.advance(46);
    const call = (await scene.caller.client.get('/v1/calls/open')).body.find((c: { id: string }) => c.id === id);
    expect([call.status, recipients(call, scene.others)]).toEqual(['ACTIVE', 'ACCEPTED,EXPIRED']);
    expect((await scene.others[1]!.client.post(`/v1/calls/${id}/accept`)).status).toBe(409);
  });
});

describe('ringing across a restart', () => {
  it('marks a call missed at start when its ringing ran out while the service was down', async () => {
    const own = await startService({ args: ['--access-ttl', '86400', '--call-ring-seconds', '5'] });
    try {
      const [caller, recipient] = await Promise.all([signUp(own), signUp(own)]);
      const made = await caller.client.post('/v1/conversations', { participantIds: [recipient.id] });
      const started = await caller.client.post(`/v1/channels/${made.body.id}/calls`, { clientId: uuid() });
      expect(started.status).toBe(201);
      await own.stop({ keepData: true });
      // The restarted service runs on the real clock: wait until the ringing time is past.
      const expiresAt = Date.parse(started.body.expiresAt);
      while (Date.now() <= expiresAt) await new Promise((r) => setTimeout(r, expiresAt - Date.now() + 10));
      const restarted = await startService({ dataDir: own.dataDir, args: ['--access-ttl', '86400'] });
      try {
        // Access tokens live in the database: the caller's still holds.
        const client = new Client(restarted.base);
        client.token = caller.client.token;
        const history = await client.get(`/v1/channels/${made.body.id}/messages`);
        expect(history.body.map((m: { kind: string }) => m.kind)).toEqual(['MISSED_CALL']);
      } finally {
        await restarted.stop();
      }
    } finally {
      await own.stop().catch(() => {});
    }
  });
});
