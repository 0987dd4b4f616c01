// The message path under load: 50 clients each post 200 messages into one
// channel while 200 subscribers listen over the gateway. Prints posts per
// second, the p99 time from a POST to message:created at every subscriber,
// and the growth of the SQLite files. Asserts nothing.
//
//   node bench/message-path.mjs   (OSTREL_SERVICE_BIN overrides the binary)
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { io } from 'socket.io-client';
import { repoRoot } from './lib.mjs';

const POSTERS = Number(process.env.POSTERS ?? 50);
const PER_POSTER = Number(process.env.PER_POSTER ?? 200);
const SUBSCRIBERS = Number(process.env.SUBSCRIBERS ?? 200);
const REGISTRATIONS_PER_WINDOW = 25; // below the per-address limit of registrations

const binary = process.env.OSTREL_SERVICE_BIN ?? join(repoRoot, 'build/service/ostrel-service');
const data = mkdtempSync(join(tmpdir(), 'ostrel-bench-messages-'));
const child = spawn(binary, ['--dev', '--data', data, '--api-port', '0', '--store-port', '0', '--web-port', '0', '--access-ttl', '86400'], {
  stdio: ['ignore', 'pipe', 'inherit'],
  env: { ...process.env, OSTREL_PWHASH_OPS: '1', OSTREL_PWHASH_MEM_KIB: '8' },
});
const port = await new Promise((resolve, reject) => {
  createInterface({ input: child.stdout }).on('line', (line) => {
    try {
      const record = JSON.parse(line);
      if (record.event === 'listening') resolve(record.api);
    } catch {}
  });
  child.once('exit', (code) => reject(new Error(`service exited with ${code}`)));
});
const base = `http://127.0.0.1:${port}`;

async function call(token, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
  return text ? JSON.parse(text) : undefined;
}

let registered = 0;
async function account(i) {
  if (registered > 0 && registered % REGISTRATIONS_PER_WINDOW === 0) {
    await call(undefined, 'POST', '/dev/clock', { advanceSeconds: 3601 });
  }
  registered += 1;
  const handle = `bench_${process.pid % 10000}_${i}`;
  await call(undefined, 'POST', '/v1/auth/register', { handle, displayName: `Bench ${i}`, password: 'bench password 1' });
  const login = await call(undefined, 'POST', '/v1/auth/login', { login: handle, password: 'bench password 1' });
  return { id: login.user.id, token: login.accessToken };
}

const dbSize = () =>
  ['ostrel.db', 'ostrel.db-wal'].map((f) => join(data, f)).filter(existsSync).reduce((sum, f) => sum + statSync(f).size, 0);

try {
  const total = Math.max(POSTERS, SUBSCRIBERS) + 1;
  const people = [];
  for (let i = 0; i < total; i += 1) people.push(await account(i));
  const owner = people[0];
  const made = await call(owner.token, 'POST', '/v1/communities', { name: 'Bench' });
  const channel = made.channels.find((c) => c.kind === 'TEXT').id;
  const invite = await call(owner.token, 'POST', `/v1/communities/${made.id}/invites`, { expiresInHours: 1, maxUses: null });
  const code = new URL(invite.url).searchParams.get('code');
  for (const person of people.slice(1)) await call(person.token, 'POST', `/v1/invites/${code}/join`);

  const posters = people.slice(1, POSTERS + 1);
  const listeners = people.slice(1, SUBSCRIBERS + 1);
  const sentAt = new Map(); // clientId -> time of the POST
  const latencies = [];
  let received = 0;
  const expected = POSTERS * PER_POSTER * SUBSCRIBERS;
  let allReceived;
  const done = new Promise((resolve) => (allReceived = resolve));
  const sockets = await Promise.all(
    listeners.map(
      (person) =>
        new Promise((resolve, reject) => {
          const socket = io(`${base}/realtime`, { auth: { token: person.token }, transports: ['websocket'], forceNew: true });
          socket.on('message:created', (message) => {
            const start = sentAt.get(message.clientId);
            if (start !== undefined) latencies.push(performance.now() - start);
            received += 1;
            if (received === expected) allReceived();
          });
          socket.once('connect', () => {
            socket.emit('channel:subscribe', { channelId: channel });
            resolve(socket);
          });
          socket.once('connect_error', reject);
        }),
    ),
  );
  await new Promise((r) => setTimeout(r, 1000));

  const sizeBefore = dbSize();
  const started = performance.now();
  await Promise.all(
    posters.map(async (person) => {
      for (let i = 0; i < PER_POSTER; i += 1) {
        const clientId = crypto.randomUUID();
        sentAt.set(clientId, performance.now());
        await call(person.token, 'POST', `/v1/channels/${channel}/messages`, { clientId, content: `message ${i} from ${person.id}` });
      }
    }),
  );
  const postsDone = performance.now();
  await Promise.race([done, new Promise((r) => setTimeout(r, 120000))]);
  const sizeAfter = dbSize();

  latencies.sort((a, b) => a - b);
  const pct = (p) => latencies[Math.min(latencies.length - 1, Math.floor((p / 100) * latencies.length))] ?? NaN;
  const posts = POSTERS * PER_POSTER;
  console.log(`message path: ${POSTERS} posters x ${PER_POSTER} messages, ${SUBSCRIBERS} subscribers`);
  console.log(`  posts/s                 ${(posts / ((postsDone - started) / 1000)).toFixed(0)}`);
  console.log(`  deliveries              ${received} of ${expected}`);
  console.log(`  POST -> message:created p50 ${pct(50).toFixed(1)} ms, p99 ${pct(99).toFixed(1)} ms, max ${pct(100).toFixed(1)} ms`);
  console.log(`  SQLite growth           ${((sizeAfter - sizeBefore) / 1024 / 1024).toFixed(2)} MiB (${((sizeAfter - sizeBefore) / posts).toFixed(0)} bytes/message)`);
  for (const socket of sockets) socket.close();
} finally {
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
  rmSync(data, { recursive: true, force: true });
}
