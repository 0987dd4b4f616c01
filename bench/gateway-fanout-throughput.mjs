// Deliveries per second to a large channel: SUBSCRIBERS members (default
// 1,000), each with one gateway socket subscribed to the channel, while
// posters put POSTS messages into it over the REST API as fast as the service
// takes them. Every post reaches every socket twice: message:created (the
// channel's subscribers) and message:activity (the channel's members). Each
// socket checks that both kinds arrive exactly once and in the channel's
// sequence order. Prints deliveries per second, the service's CPU, and the
// receivers' and the posters' CPU apart from it. Asserts nothing.
//
//   node bench/gateway-fanout-throughput.mjs   (OSTREL_SERVICE_BIN overrides
//   the binary; SUBSCRIBERS, POSTS, CONCURRENCY and RECEIVER_PROCESSES the sizes)
//
// The receivers are minimal Engine.IO / Socket.IO clients on bare sockets,
// spread over child processes of their own, so that their CPU is read apart
// from the service's and from the posters' (this process).
import { fork } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { answerGateway, openGatewaySocket } from './bare-socket.mjs';
import { benchAccounts, serviceCaller } from './service-accounts.mjs';

if (process.argv[2] === '--receivers') runReceivers();
else await runBench();

// ---- receivers (child process) ----

function runReceivers() {
  const CREATED = Buffer.from('42/realtime,["message:created"');
  const ACTIVITY = Buffer.from('42/realtime,["message:activity"');
  const SEQUENCE = Buffer.from('"sequence":');
  const WARMUP = Buffer.from('"content":"warm-up"');
  const counts = { subscribed: 0, warmed: 0, created: 0, activity: 0, disordered: 0, lost: 0, refused: 0 };
  const sockets = [];
  let finished = false;

  const sequenceOf = (text) => {
    let at = text.indexOf(SEQUENCE) + SEQUENCE.length;
    let value = 0;
    for (; text[at] >= 0x30 && text[at] <= 0x39; at += 1) value = value * 10 + (text[at] - 0x30);
    return value;
  };

  // One socket: from the first warm-up message it hears on, each kind of
  // event must carry the channel's next sequence number, no gap, no repeat.
  const open = ({ port, token, channelId }) => {
    let warmed = false;
    const last = { created: -1, activity: -1 };
    const heard = (kind, text) => {
      const sequence = sequenceOf(text);
      if (last[kind] >= 0 && sequence !== last[kind] + 1) counts.disordered += 1;
      last[kind] = sequence;
      return sequence;
    };
    const socket = openGatewaySocket(port, (text) => {
      if (text.subarray(0, CREATED.length).equals(CREATED)) {
        const warmUp = text.indexOf(WARMUP) >= 0;
        if (!warmed && !warmUp) return; // before this socket's subscription was proven
        heard('created', text);
        if (warmUp) {
          if (!warmed) counts.warmed += 1;
          warmed = true;
        } else {
          counts.created += 1;
        }
        return;
      }
      if (text.subarray(0, ACTIVITY.length).equals(ACTIVITY)) {
        if (!warmed) return;
        heard('activity', text);
        if (text.indexOf(WARMUP) < 0) counts.activity += 1;
        return;
      }
      const other = answerGateway(socket, text, { token, channelId, onSubscribed: () => (counts.subscribed += 1) });
      if (other?.startsWith('44') || other?.startsWith('41')) counts.refused += 1;
    });
    socket.on('close', () => {
      if (!finished) counts.lost += 1;
    });
    socket.on('error', () => {});
    sockets.push(socket);
  };

  process.on('message', (message) => {
    if (message.type === 'open') {
      for (const token of message.tokens) open({ port: message.port, token, channelId: message.channelId });
    } else if (message.type === 'counts') {
      process.send({ type: 'counts', counts });
    } else if (message.type === 'finish') {
      finished = true;
      for (const socket of sockets) socket.destroy();
      process.send({ type: 'finished' }, () => process.exit(0));
    }
  });
  process.send({ type: 'started' });
}

// ---- the benchmark (parent process) ----

/** A receiver process and the means to ask it for its counts. */
function startReceivers() {
  const child = fork(fileURLToPath(import.meta.url), ['--receivers'], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const waiting = new Map(); // reply type -> { resolve, reject }
  child.on('message', (message) => {
    const waiter = waiting.get(message.type);
    waiting.delete(message.type);
    waiter?.resolve(message);
  });
  child.once('exit', (code) => {
    for (const waiter of waiting.values()) waiter.reject(new Error(`a receiver process exited with ${code}`));
    waiting.clear();
  });
  const ask = (type, reply, body = {}) =>
    new Promise((resolve, reject) => {
      waiting.set(reply, { resolve, reject });
      if (type) child.send({ type, ...body });
    });
  return { child, ask, started: ask(undefined, 'started') };
}

async function runBench() {
  const { serviceHarness, processTimes } = await import('./lib.mjs');
  const SUBSCRIBERS = Number(process.env.SUBSCRIBERS ?? 1000);
  const POSTS = Number(process.env.POSTS ?? 1000);
  const CONCURRENCY = Number(process.env.CONCURRENCY ?? 16);
  const RECEIVER_PROCESSES = Number(process.env.RECEIVER_PROCESSES ?? 2);

  const data = mkdtempSync(join(tmpdir(), 'ostrel-bench-fanout-'));
  const logs = [];
  const { child: service, listening } = await serviceHarness.launchService(
    ['--dev', '--data', data, '--api-port', '0', '--store-port', '0', '--web-port', '0', '--access-ttl', '86400'],
    logs,
    // Every subscriber comes from this one address and handshakes at once.
    { OSTREL_GATEWAY_MAX_ANONYMOUS_PER_ADDRESS: '100000' },
  );
  const base = `http://127.0.0.1:${listening.api}`;
  const receivers = [];

  const call = serviceCaller(base);
  const accounts = async (count) => (await benchAccounts(call, count, 'fanout')).map((person) => person.token);

  const sumCounts = async () => {
    const all = await Promise.all(receivers.map((r) => r.ask('counts', 'counts')));
    const total = {};
    for (const { counts } of all) for (const [key, value] of Object.entries(counts)) total[key] = (total[key] ?? 0) + value;
    return total;
  };
  const waitFor = async (what, done, ms) => {
    const deadline = Date.now() + ms;
    for (;;) {
      const counts = await sumCounts();
      if (done(counts)) return counts;
      if (Date.now() > deadline) throw new Error(`${what} did not happen within ${ms} ms: ${JSON.stringify(counts)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  };

  try {
    process.stderr.write(`gateway-fanout-throughput: ${SUBSCRIBERS + 1} accounts...\n`);
    const [owner, ...listeners] = await accounts(SUBSCRIBERS + 1);
    const made = await call(owner, 'POST', '/v1/communities', { name: 'Fan-out' });
    const channel = made.channels.find((c) => c.kind === 'TEXT').id;
    const invite = await call(owner, 'POST', `/v1/communities/${made.id}/invites`, { expiresInHours: 1, maxUses: null });
    const code = new URL(invite.url).searchParams.get('code');
    for (const token of listeners) await call(token, 'POST', `/v1/invites/${code}/join`);

    for (let r = 0; r < RECEIVER_PROCESSES; r += 1) receivers.push(startReceivers());
    await Promise.all(receivers.map((r) => r.started));
    receivers.forEach((r, i) =>
      r.child.send({ type: 'open', port: listening.api, channelId: channel, tokens: listeners.filter((_, j) => j % RECEIVER_PROCESSES === i) }),
    );
    await waitFor('every subscriber connecting', (c) => c.subscribed >= SUBSCRIBERS, 60000 + 60 * SUBSCRIBERS);
    // Every subscription is proven by one message before the clock starts.
    for (let attempt = 0; (await sumCounts()).warmed < SUBSCRIBERS; attempt += 1) {
      if (attempt === 20) throw new Error(`only ${(await sumCounts()).warmed} of ${SUBSCRIBERS} subscriptions landed`);
      await call(owner, 'POST', `/v1/channels/${channel}/messages`, { clientId: crypto.randomUUID(), content: 'warm-up' });
      await new Promise((r) => setTimeout(r, 500));
    }

    const expected = POSTS * SUBSCRIBERS; // of each kind
    const serviceBefore = processTimes(service.pid);
    const receiversBefore = receivers.map((r) => processTimes(r.child.pid));
    const postersBefore = processTimes(process.pid);
    const started = performance.now();
    let next = 0;
    await Promise.all(
      Array.from({ length: CONCURRENCY }, async () => {
        while (next < POSTS) {
          const i = next++;
          await call(owner, 'POST', `/v1/channels/${channel}/messages`, { clientId: crypto.randomUUID(), content: `message ${i}` });
        }
      }),
    );
    const postsDone = performance.now();
    const final = await waitFor(
      'every delivery',
      (c) => (c.created >= expected && c.activity >= expected) || c.lost > 0,
      120000,
    ).catch((error) => {
      process.stderr.write(`  ${error.message}\n`);
      return sumCounts();
    });
    const window = (performance.now() - started) / 1000;
    const since = (pid, before) => {
      const now = processTimes(pid);
      return { cpu: now.cpu - before.cpu, waited: now.waited - before.waited };
    };
    const serviceTimes = since(service.pid, serviceBefore);
    const receiverTimes = receivers.map((r, i) => since(r.child.pid, receiversBefore[i]));
    const posterTimes = since(process.pid, postersBefore);
    const serviceCpu = serviceTimes.cpu;
    const receiversCpu = receiverTimes.map((t) => t.cpu);
    const postersCpu = posterTimes.cpu;

    const delivered = final.created + final.activity;
    const createdPerSecond = final.created / window;
    const exactlyOnceInOrder =
      final.created === expected && final.activity === expected && final.disordered === 0 && final.lost === 0;
    const dropped = logs.filter((r) => r.event === 'gateway slow consumer dropped').length;
    const busiestReceiver = Math.max(...receiversCpu) / window;
    console.log(`gateway fan-out throughput: ${POSTS} posts (${CONCURRENCY} at a time) to a channel of ${SUBSCRIBERS} subscribed members`);
    console.log(`  posts/s                     ${(POSTS / ((postsDone - started) / 1000)).toFixed(0)}`);
    console.log(`  message:created deliveries  ${final.created} of ${expected} in ${window.toFixed(2)} s: ${createdPerSecond.toFixed(0)}/s`);
    console.log(`  all event deliveries        ${delivered} of ${2 * expected}: ${(delivered / window).toFixed(0)}/s (message:created and message:activity)`);
    console.log(
      `  exactly once, in order      ${exactlyOnceInOrder ? 'yes' : 'NO'} (${final.disordered} out of order or repeated, ` +
        `${2 * expected - delivered} missing, ${final.lost} sockets lost, ${dropped} dropped as too slow, ${final.refused} refused)`,
    );
    console.log(`  service CPU                 ${serviceCpu.toFixed(2)} s (${((serviceCpu / window) * 100).toFixed(0)}% of the window; ${(delivered / serviceCpu).toFixed(0)} deliveries per CPU-second)`);
    console.log(
      `  receivers' CPU              ${receiversCpu.map((c) => c.toFixed(2)).join(' + ')} s in ${RECEIVER_PROCESSES} processes ` +
        `(busiest ${(busiestReceiver * 100).toFixed(0)}% of a core: near 100% means the receivers, not the service, set the pace)`,
    );
    console.log(`  posters' CPU                ${postersCpu.toFixed(2)} s`);
    console.log(
      `  waited for a CPU            service ${serviceTimes.waited.toFixed(2)} s, receivers ` +
        `${receiverTimes.map((t) => t.waited.toFixed(2)).join(' + ')} s, posters ${posterTimes.waited.toFixed(2)} s ` +
        `(ready to run while other processes held both cores)`,
    );
    console.log(`  load average                ${loadavg().map((l) => l.toFixed(1)).join(' ')} (a shared machine lowers every rate)`);
    if (process.env.BENCH_JSON) {
      console.log(
        JSON.stringify({
          bench: 'gateway-fanout-throughput',
          subscribers: SUBSCRIBERS,
          postsPerSecond: POSTS / ((postsDone - started) / 1000),
          createdPerSecond,
          deliveriesPerSecond: delivered / window,
          exactlyOnceInOrder,
          serviceCpuShare: serviceCpu / window,
          receiversCpuShare: receiversCpu.reduce((a, b) => a + b, 0) / window,
          busiestReceiverShare: busiestReceiver,
          serviceWaitShare: serviceTimes.waited / window,
          deliveriesPerServiceCpuSecond: delivered / serviceCpu,
        }),
      );
    }
  } finally {
    await Promise.all(
      receivers.map(async (r) => {
        if (r.child.exitCode !== null) return;
        const exited = new Promise((resolve) => r.child.once('exit', resolve));
        r.child.send({ type: 'finish' });
        await exited;
      }),
    );
    service.kill('SIGTERM');
    await new Promise((r) => (service.exitCode !== null ? r() : service.once('exit', r)));
    rmSync(data, { recursive: true, force: true });
  }
}
