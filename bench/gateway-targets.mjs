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
const [large] = await runBench('message-path.mjs', [], { POSTERS: '20', PER_POSTER: '50', SUBSCRIBERS: '1000' });
// Both servers get the same relays to the same 1,000 receivers; each one's
// CPU time is read from its own process alone, so the receivers' and the
// sender's CPU counts for neither. Ten relays a second keep the receivers
// (two threads of this process) up with both servers: a receiver that falls
// behind lets the server gather many frames into each write and makes its
// CPU per delivery look far smaller than it is.
const fanout = await runBench('gateway-fanout.mjs', ['--clients', '1000', '--interval', '100'], {});
const ours = fanout.find((r) => r.kind === 'ostrel');
const reference = fanout.find((r) => r.kind === 'socket.io');
const complete = (r) => r.delivered === r.expected;

const rows = [
  ['posts/s to 10 subscribers', small.postsPerSecond, '>= 2000', small.postsPerSecond >= 2000 && small.exactlyOnceInOrder],
  ['  every delivery once, in order', small.exactlyOnceInOrder ? 'yes' : 'no', 'yes', small.exactlyOnceInOrder],
  ['  service CPU ms per post', small.cpuMsPerPost, '', true],
  ['deliveries/s to 1,000 subscribers', large.deliveriesPerSecond, '>= 200000', large.deliveriesPerSecond >= 200000],
  ['  every delivery once, in order', large.exactlyOnceInOrder ? 'yes' : 'no', 'yes', large.exactlyOnceInOrder],
  ['fan-out to 1,000 sockets p99 ms', ours.p99, '<= 50', ours.p99 <= 50],
  ['  every relay heard by every socket', complete(ours) ? 'yes' : 'no', 'yes', complete(ours)],
  ['deliveries/CPU-s, this gateway', ours.perCpuSecond, '', true],
  ['  its CPU share of the run %', ours.cpuShare * 100, '', true],
  ['deliveries/CPU-s, socket.io server', reference.perCpuSecond, '', true],
  ['  its CPU share of the run %', reference.cpuShare * 100, '', true],
  ['  socket.io: every relay heard', complete(reference) ? 'yes' : 'no', 'yes', complete(reference)],
  ['deliveries/CPU-s vs socket.io', ours.perCpuSecond / reference.perCpuSecond, '>= 2x', ours.perCpuSecond >= 2 * reference.perCpuSecond],
  ['memory per connection KiB', ours.perConnectionKiB, '<= 20', ours.perConnectionKiB <= 20],
];
const show = (value) => (typeof value === 'number' ? value.toFixed(value < 100 ? 2 : 0) : value);
console.log('figure                                measured     target     reached');
for (const [name, value, target, reached] of rows) {
  console.log(`${name.padEnd(37)} ${String(show(value)).padStart(9)}  ${target.padStart(10)}     ${target === '' ? '' : reached ? 'yes' : 'NO'}`);
}
console.log(`load average ${loadavg().map((l) => l.toFixed(1)).join(' ')} (a shared machine lowers every rate above)`);
