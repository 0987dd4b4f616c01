// A call's media room and the call's state: the media server reports room
// events to the service as signed webhooks, and an ACTIVE call whose room
// stays empty (its people's connections dropped without a leave request)
// ends as if the last one had left. Forged or altered webhooks are refused.
import { createHash, createHmac } from 'node:crypto';
import WebSocket from 'ws';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { apiKey, apiSecret, freePort, startMediaServer, type MediaServer } from '../../e2e/media/harness';
import { signUp, startService, type Account, type Service } from './harness';

// The service's grace before an empty room ends its call, in seconds, and a little more.
const PAST_GRACE = 4;

let media: MediaServer;
let service: Service;
let people: Account[] = [];
const sockets: WebSocket[] = [];

beforeAll(async () => {
  // Each must know the other's address before it starts.
  const mediaPort = await freePort();
  service = await startService({
    args: ['--access-ttl', '86400'],
    env: { OSTREL_MEDIA_URL: `ws://127.0.0.1:${mediaPort}`, OSTREL_MEDIA_API_KEY: apiKey, OSTREL_MEDIA_API_SECRET: apiSecret },
  });
  media = await startMediaServer(['--webhook-url', `${service.base}/v1/media/webhook`], { port: mediaPort });
  people = await Promise.all(Array.from({ length: 12 }, () => signUp(service)));
}, 120000);

afterAll(async () => {
  for (const socket of sockets) socket.terminate();
  await service?.stop();
  await media?.stop();
});

const b64url = (data: string | Buffer) => Buffer.from(data).toString('base64url');

/** The Authorization token the media server sends with a webhook body. */
function webhookToken(body: string, options: { key?: string; secret?: string; exp?: number; hashOf?: string } = {}): string {
  const now = Math.floor(Date.now() / 1000);
  const payload = {
    iss: options.key ?? apiKey,
    nbf: now - 5,
    exp: options.exp ?? now + 300,
    sha256: createHash('sha256').update(options.hashOf ?? body).digest('base64'),
  };
  const input = `${b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }))}.${b64url(JSON.stringify(payload))}`;
  return `${input}.${b64url(createHmac('sha256', options.secret ?? apiSecret).update(input).digest())}`;
}

function postWebhook(body: string, authorization?: string) {
  const headers: Record<string, string> = { 'content-type': 'application/webhook+json' };
  if (authorization !== undefined) headers.authorization = authorization;
  return fetch(`${service.base}/v1/media/webhook`, { method: 'POST', headers, body });
}

const event = (name: string, callId: string, numParticipants: number) =>
  JSON.stringify({ event: name, room: { sid: 'RM_x', name: `call:${callId}`, numParticipants }, id: 'EV_x', createdAt: `${Math.floor(Date.now() / 1000)}` });

/** A call between two people of a new direct conversation, answered: ACTIVE. */
async function activeCall(): Promise<{ id: string; caller: Account; callee: Account; channelId: string }> {
  const [caller, callee] = people.splice(0, 2) as [Account, Account];
  const made = await caller.client.post('/v1/conversations', { participantIds: [callee.id] });
  expect(made.status, JSON.stringify(made.body)).toBeLessThan(300);
  const started = await caller.client.post(`/v1/channels/${made.body.id}/calls`, { clientId: crypto.randomUUID() });
  expect(started.status, JSON.stringify(started.body)).toBe(201);
  const accepted = await callee.client.post(`/v1/calls/${started.body.id}/accept`);
  expect(accepted.body.status).toBe('ACTIVE');
  return { id: started.body.id, caller, callee, channelId: made.body.id };
}

async function isOpen(call: { id: string; caller: Account }): Promise<boolean> {
  const open = await call.caller.client.get('/v1/calls/open');
  return (open.body as { id: string }[]).some((c) => c.id === call.id);
}

async function callLines(call: { caller: Account; channelId: string }): Promise<string[]> {
  const history = await call.caller.client.get(`/v1/channels/${call.channelId}/messages`);
  return (history.body as { kind: string; content: string }[]).filter((m) => m.kind === 'CALL_EVENT').map((m) => m.content);
}

/** Polls until `check` holds; fails with `what` after a generous limit. */
async function eventually(what: string, check: () => Promise<boolean>, limitMs = 60000): Promise<void> {
  const deadline = Date.now() + limitMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`${what} did not happen`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

describe('webhooks from the media server', () => {
  const body = event('participant_left', crypto.randomUUID(), 0);
  const refusals = [
    { name: 'no Authorization', authorization: undefined },
    { name: 'signed with another secret', authorization: webhookToken(body, { secret: 'not-the-secret-not-the-secret' }) },
    { name: 'an unknown API key', authorization: webhookToken(body, { key: 'another-key' }) },
    { name: 'a hash of another body', authorization: webhookToken(body, { hashOf: body.replace('participant_left', 'participant_joined') }) },
    { name: 'an expired token', authorization: webhookToken(body, { exp: Math.floor(Date.now() / 1000) - 60 }) },
    { name: 'a token that is not a JWT', authorization: 'Bearer nonsense' },
  ];
  it.each(refusals)('refuses $name with 401', async ({ authorization }) => {
    const answer = await postWebhook(body, authorization);
    expect(answer.status).toBe(401);
  });

  it('answers 400 to a signed body that is not a room event', async () => {
    for (const bad of ['{"event":', '[1,2]', '{"room":{"name":"call:x"}}']) {
      expect((await postWebhook(bad, webhookToken(bad))).status, bad).toBe(400);
    }
  });

  it('accepts the token with or without the Bearer prefix', async () => {
    const other = event('room_started', crypto.randomUUID(), 0);
    expect((await postWebhook(other, webhookToken(other))).status).toBeLessThan(300);
    expect((await postWebhook(other, `Bearer ${webhookToken(other)}`)).status).toBeLessThan(300);
  });
});

describe('a call whose room empties', () => {
  it('ends on a signed report of an empty room, not on a forged one or a room with people left', async () => {
    const emptied = await activeCall();
    const forged = await activeCall();
    const occupied = await activeCall();
    const forgedBody = event('room_finished', forged.id, 0);
    expect((await postWebhook(forgedBody, webhookToken(forgedBody, { secret: 'forged-forged-forged-forged' }))).status).toBe(401);
    const occupiedBody = event('participant_left', occupied.id, 1);
    expect((await postWebhook(occupiedBody, webhookToken(occupiedBody))).status).toBeLessThan(300);
    const emptiedBody = event('participant_left', emptied.id, 0);
    expect((await postWebhook(emptiedBody, webhookToken(emptiedBody))).status).toBeLessThan(300);

    // Past the grace the empty room's call ends, and only that one (they were
    // all reported before the clock moved).
    await service.advance(PAST_GRACE);
    await eventually('the emptied call ending', async () => !(await isOpen(emptied)));
    expect(await callLines(emptied)).toEqual([expect.stringMatching(/^Звонок завершён · \d+:\d\d$/)]);
    for (const kept of [forged, occupied]) {
      expect(await isOpen(kept)).toBe(true);
      expect(await callLines(kept)).toEqual([]);
    }
  });

  it('keeps the call when somebody joins again within the grace', async () => {
    const call = await activeCall();
    for (const name of ['participant_left', 'participant_joined']) {
      const body = event(name, call.id, name === 'participant_left' ? 0 : 1);
      expect((await postWebhook(body, webhookToken(body))).status).toBeLessThan(300);
    }
    const ender = await activeCall();
    const body = event('room_finished', ender.id, 0);
    expect((await postWebhook(body, webhookToken(body))).status).toBeLessThan(300);
    await service.advance(PAST_GRACE);
    await eventually('the finished room\'s call ending', async () => !(await isOpen(ender)));
    expect(await isOpen(call)).toBe(true);
  });

  it("ends when both people's connections to the real media server drop without leaving", async () => {
    const call = await activeCall();
    for (const person of [call.caller, call.callee]) {
      const grant = await person.client.post(`/v1/calls/${call.id}/media-token`);
      expect(grant.status, JSON.stringify(grant.body)).toBe(200);
      const socket = new WebSocket(`${grant.body.url}/rtc?access_token=${grant.body.token}&auto_subscribe=1&protocol=16`);
      sockets.push(socket);
      await new Promise<void>((joined, fail) => {
        socket.once('message', () => joined());
        socket.once('error', fail);
      });
    }
    // The room is live on the media server; nothing ends while people are in it.
    expect(await isOpen(call)).toBe(true);
    for (const socket of sockets.splice(0)) socket.terminate();
    await eventually('the abandoned call ending', async () => !(await isOpen(call)));
    expect(await callLines(call)).toEqual([expect.stringMatching(/^Звонок завершён · \d+:\d\d$/)]);
  }, 90000);
});
