// Fan-out of the realtime gateway: N clients subscribed to one channel, one
// sender relaying typing:set every 10 ms for 10 s (each relay is one
// broadcast of typing:changed to the N others). Prints delivery latency
// (p50/p99), deliveries per second and per CPU-second, and the server's CPU
// and RSS - for the service and for a reference server on the official
// socket.io package, in the same run. Asserts nothing.
//
//   node bench/gateway-fanout.mjs [--clients 100,1000] [--seconds 10] [--interval 10]
//
// The service is OSTREL_SERVICE_BIN (default build/service/ostrel-service),
// started with --dev and a channel fixture every signed-in user may join.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Worker } from 'node:worker_threads';
import WebSocket from 'ws';

import { processTimes, repoRoot, serviceHarness } from './lib.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 ? args[at + 1] : fallback;
};
const clientCounts = option('clients', '100,1000').split(',').map(Number);
const seconds = Number(option('seconds', '10'));
const intervalMs = Number(option('interval', '10'));
const WORKERS = 2;
const CHANNEL = '3f2b8c1e-6d4a-4f7e-9a0b-5c6d7e8f9a01';
const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function startProcess(command, commandArgs, env) {
  const child = spawn(command, commandArgs, { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const port = new Promise((resolvePort, reject) => {
    createInterface({ input: child.stdout }).on('line', (line) => {
      try {
        const record = JSON.parse(line);
        if (record.event === 'listening' && typeof record.api === 'number') resolvePort(record.api);
      } catch {
        // not a log record
      }
    });
    child.once('exit', (code) => reject(new Error(`${command} exited with ${code}`)));
  });
  return { child, port };
}

function usage(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const rss = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return { cpu: (Number(fields[11]) + Number(fields[12])) / 100, rssMb: rss ? Number(rss[1]) / 1024 : 0 };
}

async function api(base, route, body) {
  const response = await fetch(`${base}/v1${route}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${route}: ${response.status} ${await response.text()}`);
  return response.json();
}

async function account(base, name) {
  const handle = `bench_${name}_${process.pid}`;
  const password = 'correct horse battery';
  await api(base, '/auth/register', { handle, displayName: handle, password });
  return (await api(base, '/auth/login', { login: handle, password })).accessToken;
}

async function startServer(kind) {
  if (kind === 'ostrel') {
    const data = mkdtempSync(join(tmpdir(), 'ostrel-bench-gw-'));
    const { child, listening } = await serviceHarness.launchService(
      ['--dev', '--data', data, '--api-port', '0', '--store-port', '0', '--web-port', '0'],
      [],
      // Every benchmark socket comes from this one address and handshakes at once.
      { OSTREL_DEV: '1', OSTREL_GATEWAY_TEST_CHANNELS: CHANNEL, OSTREL_GATEWAY_MAX_ANONYMOUS_PER_ADDRESS: '100000' },
    );
    const port = listening.api;
    const base = `http://127.0.0.1:${port}`;
    const tokens = { sender: await account(base, 'sender'), receiver: await account(base, 'receiver') };
    return { child, port, tokens, cleanup: () => rmSync(data, { recursive: true, force: true }) };
  }
  const { child, port } = startProcess(process.execPath, [join(repoRoot, 'bench/gateway-fanout-reference.mjs')], {});
  return { child, port: await port, tokens: { sender: 'sender', receiver: 'receiver' }, cleanup: () => {} };
}

function openSender(port, token) {
  return new Promise((resolveSender, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/socket.io/?EIO=4&transport=websocket`);
    ws.on('message', (data) => {
      const text = data.toString();
      if (text.startsWith('0')) ws.send(`40/realtime,${JSON.stringify({ token })}`);
      else if (text === '2') ws.send('3');
      else if (text.startsWith('40/realtime,')) {
        ws.send(`42/realtime,${JSON.stringify(['channel:subscribe', { channelId: CHANNEL }])}`);
        resolveSender(ws);
      } else if (text.startsWith('44')) reject(new Error(`sender refused: ${text}`));
    });
    ws.on('error', reject);
  });
}

const typing = (active) => `42/realtime,${JSON.stringify(['typing:set', { channelId: CHANNEL, active }])}`;

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function run(kind, clients) {
  const server = await startServer(kind);
  const sends = Math.floor((seconds * 1000) / intervalMs);
  const sendTimes = new SharedArrayBuffer(sends * 8);
  const sent = new Float64Array(sendTimes);
  const heardCount = new SharedArrayBuffer(4); // timed relays heard by all receivers together
  const heard = new Int32Array(heardCount);
  const workers = [];
  const waitAll = (type) =>
    Promise.all(workers.map((w) => new Promise((r) => w.on('message', (m) => m.type === type && r(m)))));
  try {
    const empty = usage(server.child.pid);
    for (let i = 0; i < WORKERS; i++) {
      const count = Math.floor(clients / WORKERS) + (i < clients % WORKERS ? 1 : 0);
      const worker = new Worker(join(repoRoot, 'bench/gateway-fanout-worker.mjs'), {
        workerData: { port: server.port, token: server.tokens.receiver, channelId: CHANNEL, count, sendTimes, heardCount },
      });
      worker.on('message', (m) => m.type === 'error' && console.error(`  receiver error ${m.message}`));
      workers.push(worker);
    }
    const ready = waitAll('ready');
    await ready;
    const sender = await openSender(server.port, server.tokens.sender);
    // Warm-up: relay inactive typing until every receiver has heard one (all subscribed).
    const warm = waitAll('warm');
    const warming = setInterval(() => sender.send(typing(false)), 50);
    await warm;
    clearInterval(warming);
    await sleep(500);

    const before = usage(server.child.pid);
    const serverTimesBefore = processTimes(server.child.pid);
    const benchTimesBefore = processTimes(process.pid);
    // Memory of a connected, subscribed connection that has heard one event.
    const perConnectionKiB = ((before.rssMb - empty.rssMb) * 1024) / clients;
    const started = now();
    for (let k = 0; k < sends; k++) {
      const due = started + k * intervalMs;
      const wait = due - now();
      if (wait > 1) await sleep(wait);
      sent[k] = now();
      sender.send(typing(true));
    }
    // The last broadcasts arrive; the server's CPU is read once every relay is
    // heard (or a receiver fell too far behind), so that no delivery counts
    // without the work it cost.
    const lastSent = now();
    while (Atomics.load(heard, 0) < sends * clients && now() - lastSent < 30000) await sleep(20);
    const window = (now() - started) / 1000;
    const after = usage(server.child.pid);
    // Time ready to run but without a CPU: what a busy machine adds to every latency.
    const serverWaited = processTimes(server.child.pid).waited - serverTimesBefore.waited;
    const benchWaited = processTimes(process.pid).waited - benchTimesBefore.waited;
    const done = waitAll('done');
    for (const w of workers) w.postMessage('finish');
    const results = await done;
    sender.terminate();

    const all = new Float64Array(results.reduce((n, r) => n + r.latencies.length, 0));
    let offset = 0;
    for (const r of results) {
      all.set(r.latencies, offset);
      offset += r.latencies.length;
    }
    all.sort();
    const cpu = after.cpu - before.cpu;
    return {
      kind,
      clients,
      delivered: all.length,
      expected: sends * clients,
      p50: percentile(all, 50),
      p99: percentile(all, 99),
      perSecond: all.length / seconds,
      cpu,
      perCpuSecond: cpu > 0 ? all.length / cpu : Infinity,
      cpuShare: cpu / window,
      serverWaitShare: serverWaited / window,
      receiversWaitShare: benchWaited / window,
      rssMb: after.rssMb,
      perConnectionKiB,
    };
  } finally {
    for (const w of workers) await w.terminate();
    server.child.kill('SIGTERM');
    await new Promise((r) => (server.child.exitCode !== null ? r() : server.child.once('exit', r)));
    server.cleanup();
  }
}

const loadBefore = loadavg()[0];
const rows = [];
for (const clients of clientCounts) {
  for (const kind of ['ostrel', 'socket.io']) {
    process.stderr.write(`gateway-fanout: ${kind}, ${clients} clients...\n`);
    rows.push(await run(kind, clients));
    // Each row as soon as it is measured, so that a stalled later run still leaves it.
    process.stderr.write(`  ${JSON.stringify(rows.at(-1))}\n`);
  }
}

const fmt = (n, digits = 1) => (Number.isFinite(n) ? n.toFixed(digits) : String(n));
console.log(`gateway-fanout: one typing relay every ${intervalMs} ms for ${seconds} s; latency in ms`);
// Receivers and servers share the machine: a busy one starves the receivers first.
console.log(`load average ${loadBefore.toFixed(1)} before, ${loadavg()[0].toFixed(1)} after`);
console.log('server      clients  delivered/expected   p50     p99    deliveries/s  CPU s  CPU %  deliveries/CPU-s  RSS MB  KiB/conn  waited % (server, receivers)');
for (const r of rows) {
  console.log(
    [
      r.kind.padEnd(10),
      String(r.clients).padStart(7),
      `${r.delivered}/${r.expected}`.padStart(19),
      fmt(r.p50, 2).padStart(6),
      fmt(r.p99, 2).padStart(7),
      fmt(r.perSecond, 0).padStart(13),
      fmt(r.cpu, 2).padStart(6),
      fmt(r.cpuShare * 100, 0).padStart(6),
      fmt(r.perCpuSecond, 0).padStart(17),
      fmt(r.rssMb, 1).padStart(7),
      fmt(r.perConnectionKiB, 1).padStart(9),
      `${fmt(r.serverWaitShare * 100, 0)}, ${fmt(r.receiversWaitShare * 100, 0)}`.padStart(10),
    ].join(' '),
  );
}
for (const clients of clientCounts) {
  const ours = rows.find((r) => r.kind === 'ostrel' && r.clients === clients);
  const ref = rows.find((r) => r.kind === 'socket.io' && r.clients === clients);
  if (ours && ref) {
    console.log(
      `${clients} clients: deliveries per CPU-second ${fmt(ours.perCpuSecond / ref.perCpuSecond, 2)}x the reference`,
    );
  }
}
if (process.env.BENCH_JSON) {
  for (const r of rows) console.log(JSON.stringify({ bench: 'gateway-fanout', ...r }));
}
