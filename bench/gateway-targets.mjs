// The gateway's and the message path's figures side by side, each beside its
// target: posts per second to a small channel, deliveries per second to a
// large one (both checked for exactly-once, in-order delivery), fan-out
// latency to 1,000 sockets, deliveries per CPU-second against the official
// socket.io server, and memory per connection. Runs the benchmarks one after
// another (they share the machine with nothing of this run) and prints what
// each measured; asserts nothing.
//
//   node bench/gateway-targets.mjs   (OSTREL_SERVICE_BIN overrides the binary)
import { spawn } from 'node:child_process';
import { loadavg } from 'node:os';
import { join } from 'node:path';

import { repoRoot } from './lib.mjs';

function runBench(script, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [join(repoRoot, 'bench', script), ...args], {
      stdio: ['ignore', 'pipe', 'inherit'],
      env: { ...process.env, ...env, BENCH_JSON: '1' },
    });
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      process.stderr.write(chunk);
    });
    child.once('exit', (code) => {
      if (code !== 0) return reject(new Error(`${script} exited with ${code}`));
      resolve(
        out
          .split('\n')
          .filter((line) => line.startsWith('{'))
          .map((line) => JSON.parse(line)),
      );
    });
  });
}

const [small] = await runBench('message-path.mjs', [], { POSTERS: '20', PER_POSTER: '250', SUBSCRIBERS: '10' });
// The large channel: its receivers run in processes of their own, whose CPU
// is printed apart from the service's.
const [large] = await runBench('gateway-fanout-throughput.mjs', [], { SUBSCRIBERS: '1000', POSTS: '1000' });
// Both servers get the same relays to the same 1,000 receivers, at 10 and at
// 100 relays a second; each one's CPU time is read from its own process
// alone over the same window (first relay until every relay is heard), so
// the receivers' and the sender's CPU counts for neither.
const fanout = {};
for (const interval of [100, 10]) {
  const rows = await runBench('gateway-fanout.mjs', ['--clients', '1000', '--interval', String(interval)], {});
  fanout[interval] = { ours: rows.find((r) => r.kind === 'ostrel'), reference: rows.find((r) => r.kind === 'socket.io') };
}
const complete = (r) => r.delivered === r.expected;
const ratioRows = (interval) => {
  const { ours, reference } = fanout[interval];
  const rate = 1000 / interval;
  return [
    [`${rate} relays/s: deliveries/CPU-s, ours`, ours.perCpuSecond, '', true],
    ['  its CPU share of the run %', ours.cpuShare * 100, '', true],
    ['  every relay heard by every socket', complete(ours) ? 'yes' : 'no', 'yes', complete(ours)],
    ['  deliveries/CPU-s, socket.io server', reference.perCpuSecond, '', true],
    ['  its CPU share of the run %', reference.cpuShare * 100, '', true],
    ['  socket.io: every relay heard', complete(reference) ? 'yes' : 'no', 'yes', complete(reference)],
    ['  deliveries/CPU-s vs socket.io', ours.perCpuSecond / reference.perCpuSecond, '>= 2x', ours.perCpuSecond >= 2 * reference.perCpuSecond],
  ];
};
const slow = fanout[100].ours;

const rows = [
  ['posts/s to 10 subscribers', small.postsPerSecond, '>= 2000', small.postsPerSecond >= 2000 && small.exactlyOnceInOrder],
  ['  every delivery once, in order', small.exactlyOnceInOrder ? 'yes' : 'no', 'yes', small.exactlyOnceInOrder],
  ['  service CPU ms per post', small.cpuMsPerPost, '', true],
  ['message:created/s to 1,000 subscribers', large.createdPerSecond, '>= 200000', large.createdPerSecond >= 200000],
  ['  all event deliveries/s', large.deliveriesPerSecond, '>= 200000', large.deliveriesPerSecond >= 200000],
  ['  every delivery once, in order', large.exactlyOnceInOrder ? 'yes' : 'no', 'yes', large.exactlyOnceInOrder],
  ['  service CPU share %', large.serviceCpuShare * 100, '', true],
  ['  busiest receiver process CPU %', large.busiestReceiverShare * 100, '', true],
  ['  service waited for a CPU %', large.serviceWaitShare * 100, '', true],
  ['  deliveries per service CPU-second', large.deliveriesPerServiceCpuSecond, '', true],
  ['fan-out to 1,000 sockets p99 ms', slow.p99, '<= 50', slow.p99 <= 50],
  // Ready to run but without a CPU, as a share of the run (100% = one thread
  // waiting all along): the machine's part in the latency above.
  ['  service waited for a CPU %', slow.serverWaitShare * 100, '', true],
  ['  receivers waited for a CPU %', slow.receiversWaitShare * 100, '', true],
  ...ratioRows(100),
  ...ratioRows(10),
  ['memory per connection KiB', slow.perConnectionKiB, '<= 20', slow.perConnectionKiB <= 20],
];
const show = (value) => (typeof value === 'number' ? value.toFixed(value < 100 ? 2 : 0) : value);
console.log('figure                                   measured     target     reached');
for (const [name, value, target, reached] of rows) {
  console.log(`${name.padEnd(40)} ${String(show(value)).padStart(9)}  ${target.padStart(10)}     ${target === '' ? '' : reached ? 'yes' : 'NO'}`);
}
console.log(`load average ${loadavg().map((l) => l.toFixed(1)).join(' ')} (a shared machine lowers every rate above)`);
