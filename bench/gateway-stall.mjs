// Whether one heavy gateway packet stalls everybody else: a signed-in polling
// session posts one body of about 1 MB holding ~11,000 channel:subscribe
// events (each a database look-up), while a probe keeps asking the API for a
// cheap answer. Prints the probe's latency before and during the flood (and
// for a second after its answer). Asserts nothing.
//
//   node bench/gateway-stall.mjs [--rounds 3]
//
// The service is OSTREL_SERVICE_BIN (default build/service/ostrel-service).
import { randomUUID } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';

import { serviceHarness } from './lib.mjs';

const args = process.argv.slice(2);
const at = args.indexOf('--rounds');
const rounds = at >= 0 ? Number(args[at + 1]) : 3;
const MAX_PAYLOAD = 1_000_000;
const SEPARATOR = '\x1e';

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};

async function post(base, route, body, token) {
  const response = await fetch(`${base}${route}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
    body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${route}: ${response.status} ${await response.text()}`);
  return response.json();
}

async function signIn(base) {
  const handle = `stall_${process.pid}`;
  const password = 'correct horse battery';
  await post(base, '/v1/auth/register', { handle, displayName: handle, password });
  return (await post(base, '/v1/auth/login', { login: handle, password })).accessToken;
}

/** A polling session in the realtime namespace; answers its sid. */
async function joinedSession(base, token) {
  const open = await (await fetch(`${base}/socket.io/?EIO=4&transport=polling`)).text();
  const { sid } = JSON.parse(open.slice(1));
  const url = `${base}/socket.io/?EIO=4&transport=polling&sid=${sid}`;
  await fetch(url, { method: 'POST', body: `40/realtime,${JSON.stringify({ token })}` });
  const answer = await (await fetch(url)).text();
  if (!answer.includes('40/realtime,{"sid"')) throw new Error(`not joined: ${answer.slice(0, 80)}`);
  return url;
}

function floodBody() {
  const packets = [];
  let size = 0;
  for (;;) {
    const packet = `42/realtime,["channel:subscribe",{"channelId":"${randomUUID()}"}]`;
    if (size + packet.length + 1 > MAX_PAYLOAD) break;
    packets.push(packet);
    size += packet.length + 1;
  }
  return { body: packets.join(SEPARATOR), count: packets.length };
}

/** Probes the API one request after another until `until` settles; answers the latencies. */
async function probe(base, until) {
  const latencies = [];
  let done = false;
  until.finally(() => (done = true));
  while (!done || latencies.length < 20) {
    const started = performance.now();
    await (await fetch(`${base}/v1/no-such-route`)).arrayBuffer();
    latencies.push(performance.now() - started);
  }
  return latencies;
}

const data = mkdtempSync(join(tmpdir(), 'ostrel-bench-stall-'));
const { child, listening } = await serviceHarness.launchService(
  ['--dev', '--data', data, '--api-port', '0', '--store-port', '0', '--web-port', '0'],
  [],
  {},
);
try {
  const base = `http://127.0.0.1:${listening.api}`;
  const token = await signIn(base);
  console.log(`load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  for (let round = 1; round <= rounds; round++) {
    const quiet = await probe(base, new Promise((resolve) => setTimeout(resolve, 500)));
    const url = await joinedSession(base, token);
    const { body, count } = floodBody();
    const started = performance.now();
    let answered = 0;
    const flood = fetch(url, { method: 'POST', body }).then(async (response) => {
      await response.arrayBuffer();
      answered = performance.now() - started;
    });
    // Probing goes on a little past the answer: the work may outlast it.
    const during = await probe(base, flood.then(() => new Promise((resolve) => setTimeout(resolve, 1000))));
    console.log(
      `round ${round}: ${count} subscribe events in ${(body.length / 1e6).toFixed(2)} MB, ` +
        `answered in ${answered.toFixed(0)} ms; probe quiet p50 ${percentile(quiet, 50).toFixed(1)} ms ` +
        `max ${Math.max(...quiet).toFixed(1)} ms; during flood p50 ${percentile(during, 50).toFixed(1)} ms ` +
        `p99 ${percentile(during, 99).toFixed(1)} ms max ${Math.max(...during).toFixed(1)} ms (${during.length} probes)`,
    );
  }
} finally {
  child.kill('SIGTERM');
  rmSync(data, { recursive: true, force: true });
}
