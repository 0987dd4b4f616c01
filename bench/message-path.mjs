// The message path under load: 50 clients each post 200 messages into one
// channel while 200 subscribers listen over the gateway. Prints posts per
// second, the deliveries of message:created, the time from a POST to
// message:created at the subscribers (sampled), the service's CPU time and
// the growth of the SQLite files. Asserts nothing.
//
//   node bench/message-path.mjs   (OSTREL_SERVICE_BIN overrides the binary;
//   POSTERS, PER_POSTER and SUBSCRIBERS override the sizes)
//
// The subscribers are minimal Engine.IO / Socket.IO clients on bare sockets
// in worker threads, so that the service rather than the client is measured:
// 200 socket.io-client instances in the posting process fall behind the
// fan-out, hold back the service's pings behind their unread backlog and are
// dropped for it. A warm-up message proves every subscription before timing.
import { spawn } from 'node:child_process';
import { Agent, request } from 'node:http';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { isMainThread, parentPort, Worker, workerData } from 'node:worker_threads';
import { answerGateway, openGatewaySocket } from './bare-socket.mjs';
import { benchAccounts, serviceCaller } from './service-accounts.mjs';

const now = () => performance.timeOrigin + performance.now();

if (!isMainThread) runReceivers(workerData);
else await runBench();

// ---- receivers (worker thread) ----

function runReceivers({ port, tokens, channelId, counters, index, sampled }) {
  // [deliveries, warmed sockets, ready sockets, lost sockets, out-of-order or repeated deliveries]
  const counts = new Int32Array(counters);
  const SEQUENCE = Buffer.from('"sequence":');
  const CREATED = Buffer.from('42/realtime,["message:created"');
  const CLIENT_ID = Buffer.from('"clientId":"');
  const WARMUP = Buffer.from('"content":"warm-up"');
  const arrivals = []; // [clientId, time] of the sampled socket
  const sockets = [];

  const open = (token, record) => {
    const socket = openGatewaySocket(port, (text) => onText(text));
    let warmed = false;
    let lastSequence = -1; // every socket must see the channel's sequence numbers one by one
    const sequenceOf = (text) => {
      const at = text.indexOf(SEQUENCE) + SEQUENCE.length;
      let value = 0;
      for (let i = at; text[i] >= 0x30 && text[i] <= 0x39; i += 1) value = value * 10 + (text[i] - 0x30);
      return value;
    };
    const onSubscribed = () => Atomics.add(counts, 2, 1);

    const onText = (text) => {
      if (text.subarray(0, CREATED.length).equals(CREATED)) {
        const sequence = sequenceOf(text);
        if (text.indexOf(WARMUP) >= 0) {
          if (!warmed) Atomics.add(counts, 1, 1);
          warmed = true;
          lastSequence = sequence;
          return;
        }
        if (sequence !== lastSequence + 1) Atomics.add(counts, 4, 1);
        lastSequence = sequence;
        Atomics.add(counts, 0, 1);
        if (record) {
          const at = text.indexOf(CLIENT_ID) + CLIENT_ID.length;
          arrivals.push([text.toString('latin1', at, at + 36), now()]);
        }
        return;
      }
      // Subscribes on every namespace connect, as the chat pane does.
      const other = answerGateway(socket, text, { token, channelId, onSubscribed });
      if (other?.startsWith('44') || other?.startsWith('41')) {
        parentPort.postMessage({ type: 'error', message: `receiver refused or closed: ${other}` });
      }
    };

    socket.on('close', () => {
      if (!finished) Atomics.add(counts, 3, 1);
    });
    socket.on('error', () => {});
    sockets.push(socket);
  };

  let finished = false;
  tokens.forEach((token, i) => open(token, sampled && i === 0));
  parentPort.on('message', (message) => {
    if (message !== 'finish') return;
    finished = true;
    parentPort.postMessage({ type: 'done', index, arrivals });
    for (const socket of sockets) socket.destroy();
  });
}

// ---- the benchmark (main thread) ----

async function runBench() {
  const { repoRoot } = await import('./lib.mjs');
  const POSTERS = Number(process.env.POSTERS ?? 50);
  const PER_POSTER = Number(process.env.PER_POSTER ?? 200);
  const SUBSCRIBERS = Number(process.env.SUBSCRIBERS ?? 200);
  const WORKERS = 2;

  const binary = process.env.OSTREL_SERVICE_BIN ?? join(repoRoot, 'build/service/ostrel-service');
  const data = mkdtempSync(join(tmpdir(), 'ostrel-bench-messages-'));
  const child = spawn(
    binary,
    ['--dev', '--data', data, '--api-port', '0', '--store-port', '0', '--web-port', '0', '--access-ttl', '86400'],
    {
      stdio: ['ignore', 'pipe', 'inherit'],
      env: {
        ...process.env,
        OSTREL_PWHASH_OPS: '1',
        OSTREL_PWHASH_MEM_KIB: '8',
        // Every subscriber comes from this one address and handshakes at once.
        OSTREL_GATEWAY_MAX_ANONYMOUS_PER_ADDRESS: '100000',
      },
    },
  );
  let droppedAsSlow = 0;
  const port = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).on('line', (line) => {
      try {
        const record = JSON.parse(line);
        if (record.event === 'gateway slow consumer dropped') droppedAsSlow += 1;
        if (record.event === 'listening') resolve(record.api);
      } catch {}
    });
    child.once('exit', (code) => reject(new Error(`service exited with ${code}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  const serviceCpuSeconds = () => {
    const fields = readFileSync(`/proc/${child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100; // utime + stime, in clock ticks of 1/100 s
  };

  const call = serviceCaller(base);
  const accounts = (count) => benchAccounts(call, count, 'bench');

  // The timed posts go through node:http on kept-alive connections, one per
  // poster: fetch costs the client several times the service's CPU per post.
  const agent = new Agent({ keepAlive: true, maxSockets: POSTERS });
  const post = (token, path, body) =>
    new Promise((resolve, reject) => {
      const payload = JSON.stringify(body);
      const req = request(
        `${base}${path}`,
        {
          method: 'POST',
          agent,
          headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(payload), authorization: `Bearer ${token}` },
        },
        (response) => {
          const chunks = [];
          response.on('data', (chunk) => chunks.push(chunk));
          response.on('end', () => {
            if (response.statusCode >= 300) reject(new Error(`POST ${path}: ${response.statusCode} ${Buffer.concat(chunks)}`));
            else resolve();
          });
        },
      );
      req.on('error', reject);
      req.end(payload);
    });

  const dbSize = () =>
    ['ostrel.db', 'ostrel.db-wal'].map((f) => join(data, f)).filter(existsSync).reduce((sum, f) => sum + statSync(f).size, 0);
  const workers = [];

  try {
    const total = Math.max(POSTERS, SUBSCRIBERS) + 1;
    const people = await accounts(total);
    const owner = people[0];
    const made = await call(owner.token, 'POST', '/v1/communities', { name: 'Bench' });
    const channel = made.channels.find((c) => c.kind === 'TEXT').id;
    const invite = await call(owner.token, 'POST', `/v1/communities/${made.id}/invites`, { expiresInHours: 1, maxUses: null });
    const code = new URL(invite.url).searchParams.get('code');
    for (const person of people.slice(1)) await call(person.token, 'POST', `/v1/invites/${code}/join`);

    const posters = people.slice(1, POSTERS + 1);
    const listeners = people.slice(1, SUBSCRIBERS + 1);
    const counters = new SharedArrayBuffer(5 * 4);
    const counts = new Int32Array(counters);
    const errors = [];
    for (let w = 0; w < WORKERS; w += 1) {
      const tokens = listeners.filter((_, i) => i % WORKERS === w).map((p) => p.token);
      if (tokens.length === 0) continue;
      const worker = new Worker(new URL(import.meta.url), {
        workerData: { port, tokens, channelId: channel, counters, index: w, sampled: true },
      });
      worker.on('message', (m) => m.type === 'error' && errors.push(m.message));
      workers.push(worker);
    }
    const waitFor = async (what, done, ms) => {
      const deadline = Date.now() + ms;
      while (!done()) {
        if (Date.now() > deadline) throw new Error(`${what} did not happen within ${ms} ms: ${errors.slice(0, 3).join('; ')}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    await waitFor('every subscriber connecting', () => Atomics.load(counts, 2) >= SUBSCRIBERS, 60000 + 60 * SUBSCRIBERS);
    // Every subscription is proven by one message before the clock starts.
    for (let attempt = 0; Atomics.load(counts, 1) < SUBSCRIBERS; attempt += 1) {
      if (attempt === 20) throw new Error(`only ${Atomics.load(counts, 1)} of ${SUBSCRIBERS} subscriptions landed`);
      await call(owner.token, 'POST', `/v1/channels/${channel}/messages`, { clientId: crypto.randomUUID(), content: 'warm-up' });
      await new Promise((r) => setTimeout(r, 500));
    }

    const sentAt = new Map(); // clientId -> time of the POST
    const expected = POSTERS * PER_POSTER * SUBSCRIBERS;
    const sizeBefore = dbSize();
    const cpuBefore = serviceCpuSeconds();
    // This process's CPU (posting clients and receiver threads): when it
    // nears a whole core, the client rather than the service is the limit.
    const clientCpuBefore = process.cpuUsage();
    const started = now();
    await Promise.all(
      posters.map(async (person) => {
        for (let i = 0; i < PER_POSTER; i += 1) {
          const clientId = crypto.randomUUID();
          sentAt.set(clientId, now());
          await post(person.token, `/v1/channels/${channel}/messages`, { clientId, content: `message ${i} from ${person.id}` });
        }
      }),
    );
    const postsDone = now();
    await waitFor('every delivery', () => Atomics.load(counts, 0) >= expected, 120000).catch(() => undefined);
    const delivered = now();
    const cpu = serviceCpuSeconds() - cpuBefore;
    const clientUsage = process.cpuUsage(clientCpuBefore);
    const clientCpu = (clientUsage.user + clientUsage.system) / 1e6;
    const sizeAfter = dbSize();

    const results = await Promise.all(
      workers.map(
        (worker) =>
          new Promise((resolve) => {
            worker.on('message', (m) => m.type === 'done' && resolve(m));
            worker.postMessage('finish');
          }),
      ),
    );
    const latencies = results
      .flatMap((r) => r.arrivals)
      .filter(([id]) => sentAt.has(id))
      .map(([id, at]) => at - sentAt.get(id))
      .sort((a, b) => a - b);
    const pct = (p) => latencies[Math.min(latencies.length - 1, Math.floor((p / 100) * latencies.length))] ?? NaN;
    const posts = POSTERS * PER_POSTER;
    const received = Atomics.load(counts, 0);
    console.log(`message path: ${POSTERS} posters x ${PER_POSTER} messages, ${SUBSCRIBERS} subscribers`);
    console.log(`  posts/s                 ${(posts / ((postsDone - started) / 1000)).toFixed(0)}`);
    const disordered = Atomics.load(counts, 4);
    console.log(`  deliveries              ${received} of ${expected} in ${((delivered - started) / 1000).toFixed(1)} s (${(received / ((delivered - started) / 1000)).toFixed(0)}/s); subscribers lost ${Atomics.load(counts, 3)} (${droppedAsSlow} dropped as too slow to read)`);
    console.log(`  exactly once, in order  ${received === expected && disordered === 0 ? 'yes' : 'NO'} (${disordered} out of order or repeated, ${expected - received} missing)`);
    console.log(`  POST -> message:created p50 ${pct(50).toFixed(1)} ms, p99 ${pct(99).toFixed(1)} ms, max ${pct(100).toFixed(1)} ms (${latencies.length} samples)`);
    console.log(`  service CPU             ${cpu.toFixed(1)} s (${((cpu * 1000) / posts).toFixed(2)} ms per post, ${(received / cpu).toFixed(0)} deliveries per CPU-second)`);
    const wall = (delivered - started) / 1000;
    console.log(`  bench client CPU        ${clientCpu.toFixed(1)} s (${((clientCpu * 1000) / posts).toFixed(2)} ms per post; ${((100 * clientCpu) / wall).toFixed(0)}% of a core, the service ${((100 * cpu) / wall).toFixed(0)}%)`);
    if (process.env.BENCH_JSON) {
      console.log(
        JSON.stringify({
          bench: 'message-path',
          subscribers: SUBSCRIBERS,
          postsPerSecond: posts / ((postsDone - started) / 1000),
          deliveriesPerSecond: received / ((delivered - started) / 1000),
          exactlyOnceInOrder: received === expected && disordered === 0,
          p99Ms: pct(99),
          cpuMsPerPost: (cpu * 1000) / posts,
          clientCpuMsPerPost: (clientCpu * 1000) / posts,
        }),
      );
    }
    console.log(`  SQLite growth           ${((sizeAfter - sizeBefore) / 1024 / 1024).toFixed(2)} MiB (${((sizeAfter - sizeBefore) / posts).toFixed(0)} bytes/message)`);
    console.log(`  load average            ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
    if (errors.length > 0) console.log(`  receiver errors         ${errors.length}: ${errors[0]}`);
  } finally {
    for (const worker of workers) await worker.terminate();
    agent.destroy();
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
    rmSync(data, { recursive: true, force: true });
  }
}
