// How the service reaches the media server's RoomService: never on its event
// loop, so a media server that accepts and then says nothing holds up no
// other request; and over TLS for a deployment behind https, with the
// certificate checked against the trusted authorities (SSL_CERT_FILE stands
// in for the system's store here).
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer as createHttpsServer } from 'node:https';
import { createServer as createTcpServer, type Socket } from 'node:net';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterAll, afterEach, describe, expect, it } from 'vitest';
import { apiKey, apiSecret } from '../../e2e/media/harness';
import { signUp, startService, type Account, type Service } from './harness';

const cleanups: (() => Promise<void> | void)[] = [];
afterEach(async () => {
  for (const cleanup of cleanups.splice(0).reverse()) await cleanup();
});
afterAll(async () => {
  for (const cleanup of cleanups.splice(0).reverse()) await cleanup();
});

async function ok<T = any>(answer: Promise<{ status: number; body: T }>, what: string): Promise<T> {
  const got = await answer;
  if (got.status >= 300) throw new Error(`${what}: ${got.status} ${JSON.stringify(got.body)}`);
  return got.body;
}

/** A service pointed at `mediaUrl`, with one community and its voice channel. */
async function serviceWithVoice(mediaUrl: string, env: Record<string, string> = {}): Promise<{ service: Service; owner: Account; community: string; voice: string }> {
  const service = await startService({
    env: { OSTREL_MEDIA_URL: mediaUrl, OSTREL_MEDIA_API_KEY: apiKey, OSTREL_MEDIA_API_SECRET: apiSecret, ...env },
  });
  cleanups.push(async () => {
    await service.stop();
  });
  const owner = await signUp(service);
  const community = (await ok(owner.client.post('/v1/communities', { name: 'Связь' }), 'community')).id;
  const voice = (await ok(owner.client.post(`/v1/communities/${community}/channels`, { name: 'голос', kind: 'VOICE' }), 'voice')).id;
  return { service, owner, community, voice };
}

describe('a media server that accepts and never answers', () => {
  it('holds up no other request while the service waits for it, and its rooms read empty', async () => {
    const held: Socket[] = [];
    let reached: () => void = () => undefined;
    const asked = new Promise<void>((resolve) => (reached = resolve));
    const silent = createTcpServer((socket) => {
      held.push(socket);
      reached();
    });
    await new Promise<void>((ready) => silent.listen(0, '127.0.0.1', ready));
    cleanups.push(() => {
      for (const socket of held) socket.destroy();
      return new Promise<void>((done) => silent.close(() => done()));
    });
    const { service, owner, community, voice } = await serviceWithVoice(`ws://127.0.0.1:${(silent.address() as AddressInfo).port}`);

    let occupancyAnswered = false;
    const occupancy = owner.client.get(`/v1/communities/${community}/voice-occupants`).then((answer) => {
      occupancyAnswered = true;
      return answer;
    });
    await asked;
    // The service is now waiting on the silent media server.
    const me = await owner.client.get('/v1/me');
    expect(me.status).toBe(200);
    expect(occupancyAnswered).toBe(false);

    const answer = await occupancy;
    expect(answer.status).toBe(200);
    expect(answer.body).toContainEqual({ channelId: voice, occupants: [] });
    expect(answer.body.every((entry: any) => entry.occupants.length === 0)).toBe(true);
    expect(service.logs.some((record) => record.event === 'media_server_unreachable')).toBe(true);
  });
});

/** A test authority and a certificate it issued for "localhost". */
function certificates(): { ca: string; key: string; cert: string; otherCa: string } {
  const dir = mkdtempSync(path.join(tmpdir(), 'ostrel-tls-'));
  const file = (name: string) => path.join(dir, name);
  const openssl = (...args: string[]) => {
    const run = spawnSync('openssl', args, { encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`openssl ${args[0]}: ${run.stderr}`);
  };
  for (const name of ['ca', 'other-ca']) {
    openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', `/CN=Ostrel test ${name}`,
      '-keyout', file(`${name}.key`), '-out', file(`${name}.pem`));
  }
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost', '-keyout', file('server.key'), '-out', file('server.csr'));
  writeFileSync(file('server.ext'), 'subjectAltName=DNS:localhost\n');
  openssl('x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'), '-CAcreateserial',
    '-days', '2', '-extfile', file('server.ext'), '-out', file('server.pem'));
  return { ca: file('ca.pem'), otherCa: file('other-ca.pem'), key: readFileSync(file('server.key'), 'utf8'), cert: readFileSync(file('server.pem'), 'utf8') };
}

describe('a media server behind https', () => {
  const tls = certificates();

  const cases = [
    { name: 'is asked over TLS when its certificate is trusted', trust: tls.ca, listed: true },
    { name: 'is refused when its certificate is not trusted', trust: tls.otherCa, listed: false },
  ];

  it.each(cases)('$name', async ({ trust, listed }) => {
    const seen: { path?: string; authorization?: string }[] = [];
    const roomService = createHttpsServer({ key: tls.key, cert: tls.cert }, (request, response) => {
      seen.push({ path: request.url, authorization: request.headers.authorization });
      request.resume();
      request.on('end', () => {
        response.writeHead(200, { 'content-type': 'application/json' });
        response.end(JSON.stringify({ participants: [{ identity: 'guest', name: 'Гость', tracks: [] }] }));
      });
    });
    await new Promise<void>((ready) => roomService.listen(0, '127.0.0.1', ready));
    cleanups.push(() => new Promise<void>((done) => roomService.close(() => done())));
    const port = (roomService.address() as AddressInfo).port;
    const { service, owner, community, voice } = await serviceWithVoice(`wss://localhost:${port}`, { SSL_CERT_FILE: trust });

    const list = await ok(owner.client.get(`/v1/communities/${community}/voice-occupants`), 'occupants');
    const occupants = list.find((entry: any) => entry.channelId === voice).occupants;
    if (listed) {
      expect(occupants).toEqual([expect.objectContaining({ identity: 'guest', displayName: 'Гость' })]);
      expect(seen[0]).toMatchObject({ path: '/twirp/livekit.RoomService/ListParticipants', authorization: expect.stringMatching(/^Bearer /) });
    } else {
      expect(occupants).toEqual([]);
      expect(seen).toEqual([]);
      const warning = service.logs.find((record) => record.event === 'media_server_unreachable');
      expect(JSON.stringify(warning)).toMatch(/certificate/i);
    }
  });
});
