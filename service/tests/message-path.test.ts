// The message path of the real service binary: a post is committed by the
// database writer, then answered and told to the channel's subscribers (the
// official socket.io-client). A post whose transaction fails is answered with
// an error and told to nobody; a stop with posts in flight answers every post
// it committed.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { io, type Socket } from 'socket.io-client';

import { signUp, startService, type Account, type Service } from './harness';

type Message = { id: string; sequence: number; clientId: string; content: string };

const running: Service[] = [];
const sockets: Socket[] = [];

afterEach(async () => {
  for (const socket of sockets.splice(0)) socket.close();
  for (const service of running.splice(0)) await service.stop();
});

async function started(dataDir?: string): Promise<Service> {
  const service = await startService(dataDir ? { dataDir } : {});
  running.push(service);
  return service;
}

/** Waits until the check holds, looking again on every turn of the event loop. */
async function until(what: string, check: () => boolean, ms = 60000): Promise<void> {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/** A community of the account's own, and its text channel. */
async function ownChannel(owner: Account): Promise<string> {
  const made = await owner.client.post<{ channels: { id: string; kind: string }[] }>('/v1/communities', {
    name: 'Path',
  });
  expect(made.status).toBe(201);
  return made.body.channels.find((c) => c.kind === 'TEXT')!.id;
}

/** A subscriber of the channel that keeps every message:created it hears, proven by one it heard. */
async function listener(service: Service, owner: Account, channelId: string): Promise<Message[]> {
  const heard: Message[] = [];
  const socket = io(`${service.base}/realtime`, { auth: { token: owner.client.token }, forceNew: true });
  sockets.push(socket);
  socket.on('connect', () => socket.emit('channel:subscribe', { channelId }));
  socket.on('message:created', (m: Message) => heard.push(m));
  for (let attempt = 0; heard.length === 0; attempt += 1) {
    if (attempt === 30) throw new Error('the subscription never landed');
    await owner.client.post(`/v1/channels/${channelId}/messages`, { clientId: crypto.randomUUID(), content: 'warm-up' });
    await until('the warm-up message', () => heard.length > 0, 1000).catch(() => undefined);
  }
  return heard;
}

/** Runs SQL on the service's database file beside the running service (WAL lets both in). */
function sql(service: Service, statement: string): void {
  execFileSync('sqlite3', [path.join(service.dataDir, 'ostrel.db'), '.timeout 10000', statement]);
}

describe('message path', () => {
  it('answers a post whose transaction fails with an error, tells nobody, and keeps the channel going', async () => {
    const service = await started();
    const owner = await signUp(service);
    const channel = await ownChannel(owner);
    const heard = await listener(service, owner, channel);
    const post = (clientId: string, content: string) =>
      owner.client.post<Message>(`/v1/channels/${channel}/messages`, { clientId, content });

    const before = await post(crypto.randomUUID(), 'before');
    expect(before.status).toBe(201);
    // The database itself refuses one message's row from now on.
    sql(
      service,
      "CREATE TRIGGER refuse_one BEFORE INSERT ON messages WHEN NEW.content = 'refused' " +
        "BEGIN SELECT RAISE(ABORT, 'refused by the database'); END;",
    );
    const refusedId = crypto.randomUUID();
    const refused = await post(refusedId, 'refused');
    expect(refused.status).toBe(500);
    expect(refused.body).toMatchObject({ code: 'INTERNAL' });
    const after = await post(crypto.randomUUID(), 'after');
    expect(after.status).toBe(201);
    // The refused post took no sequence number.
    expect(after.body.sequence).toBe(before.body.sequence + 1);

    // Nothing lost: the client's retry of the same post lands once the database takes it.
    sql(service, 'DROP TRIGGER refuse_one');
    const retried = await post(refusedId, 'refused');
    expect(retried.status).toBe(201);
    expect(retried.body.sequence).toBe(after.body.sequence + 1);

    await until('the retry being heard', () => heard.some((m) => m.clientId === refusedId));
    const told = heard.filter((m) => m.sequence >= before.body.sequence);
    expect(told.map((m) => [m.content, m.sequence])).toEqual([
      ['before', before.body.sequence],
      ['after', after.body.sequence],
      ['refused', retried.body.sequence],
    ]);
  }, 120000);

  it('answers every post it committed when stopped with posts in flight, and exits cleanly', async () => {
    const service = await started();
    const owner = await signUp(service);
    const channel = await ownChannel(owner);
    const first = await owner.client.post<Message>(`/v1/channels/${channel}/messages`, {
      clientId: crypto.randomUUID(),
      content: 'first',
    });

    // Many posts at once, each on a connection of its own; the stop comes
    // as soon as the first of them is answered.
    const POSTS = 60;
    const clientIds = Array.from({ length: POSTS }, () => crypto.randomUUID());
    let answers = 0;
    const outcomes = clientIds.map(async (clientId) => {
      try {
        const response = await fetch(`${service.base}/v1/channels/${channel}/messages`, {
          method: 'POST',
          headers: { 'content-type': 'application/json', authorization: `Bearer ${owner.client.token}` },
          body: JSON.stringify({ clientId, content: `in flight ${clientId}` }),
        });
        answers += 1;
        return { clientId, status: response.status };
      } catch {
        return { clientId, status: 0 }; // refused or cut: the service was stopping
      }
    });
    await until('a first answer', () => answers > 0);
    expect(await service.stop({ keepData: true })).toBe(0);
    running.splice(running.indexOf(service), 1); // its data directory is the next one's
    const settled = await Promise.all(outcomes);
    const answeredCreated = new Set(settled.filter((o) => o.status === 201).map((o) => o.clientId));
    expect(answeredCreated.size).toBeGreaterThan(0);
    // A post is either created and answered, or cut before it was read.
    for (const outcome of settled) expect([0, 201]).toContain(outcome.status);

    const again = await started(service.dataDir);
    // The same token: the keys and sessions are on disk.
    const history = await fetch(`${again.base}/v1/channels/${channel}/messages?limit=100`, {
      headers: { authorization: `Bearer ${owner.client.token}` },
    });
    expect(history.status).toBe(200);
    const stored = ((await history.json()) as Message[]).filter((m) => m.sequence > first.body.sequence);
    // Every stored post was answered as created, and every such answer was stored.
    expect(new Set(stored.map((m) => m.clientId))).toEqual(answeredCreated);
    expect(stored.map((m) => m.sequence)).toEqual(stored.map((_, i) => first.body.sequence + 1 + i));
  }, 120000);
});
