// Load on the media server without a browser: build/media/ostrel-media-load
// joins N Opus publishers to one room, each subscribed to all the others, and
// reads the server's CPU and memory from procfs and its forwarding latency
// from the histogram the server writes when OSTREL_MEDIA_LATENCY_FILE is set.
// Then the same load against Janus (video-room plugin) when it is installed.
// Builds nothing: run `cmake --build build --target ostrel-media ostrel-media-load` first.
//
//   node bench/media-load.mjs [N ...]      (default: 20 50)
//   MEDIA_LOAD_WINDOW=seconds              (measurement window, default 15)
//   MEDIA_LOAD_PIN=server-cpus/tool-cpus   (e.g. 0/1: taskset each process to its own cores,
//                                           so the tool's CPU does not slow the server down)
//   MEDIA_LOAD_JANUS=0                     (skip the comparison with Janus)
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { networkInterfaces, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const serverBin = process.env.OSTREL_MEDIA_BIN ?? join(repoRoot, 'build/media/ostrel-media');
const toolBin = process.env.OSTREL_MEDIA_LOAD_BIN ?? join(repoRoot, 'build/media/ostrel-media-load');
const sizes = process.argv.slice(2).map(Number).filter((n) => n >= 2);
const window = process.env.MEDIA_LOAD_WINDOW ?? '15';
const [serverCpus, toolCpus] = (process.env.MEDIA_LOAD_PIN ?? '').split('/');
const pinned = (cpus, bin, args) => (cpus ? ['taskset', ['-c', cpus, bin, ...args]] : [bin, args]);
const apiKey = 'bench-key';
const apiSecret = 'bench-secret-bench-secret-bench-secret';

for (const bin of [serverBin, toolBin]) {
  if (!existsSync(bin)) {
    console.error(`media-load: ${bin} is missing; build the targets ostrel-media and ostrel-media-load`);
    process.exit(2);
  }
}

const freePort = () =>
  new Promise((done, fail) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
    server.on('error', fail);
  });

/** Starts a process and resolves once `ready` appears in its output. */
function startProcess(bin, args, env, ready) {
  const child = spawn(...pinned(serverCpus, bin, args), {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  return new Promise((done, fail) => {
    const onData = (chunk) => {
      output += chunk;
      if (output.includes(ready)) done(child);
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => fail(new Error(`${bin} exited with ${code}:\n${output.slice(-2000)}`)));
  });
}

const stopProcess = (child) =>
  new Promise((done) => {
    if (child.exitCode !== null || child.signalCode !== null) return done();
    child.on('exit', () => done());
    child.kill('SIGTERM');
  });

function runTool(args) {
  const run = spawnSync(...pinned(toolCpus, toolBin, [...args, '--window', window]), {
    encoding: 'utf8',
    maxBuffer: 1 << 26,
  });
  const line = run.stdout.split('\n').find((l) => l.startsWith('RESULT '));
  if (!line) {
    console.error(`media-load: the tool printed no result (exit ${run.status}):\n${run.stderr.slice(-3000)}`);
    return null;
  }
  if (run.stderr.trim()) console.error(run.stderr.trim().split('\n').slice(0, 12).join('\n'));
  return JSON.parse(line.slice('RESULT '.length));
}

async function ostrelMedia(n) {
  const port = await freePort();
  const dir = mkdtempSync(join(tmpdir(), 'ostrel-media-load-'));
  const latencyFile = join(dir, 'latency.json');
  const server = await startProcess(
    serverBin,
    ['--port', String(port), '--api-key', apiKey, '--api-secret', apiSecret, '--ice-address', '127.0.0.1',
      '--max-participants', String(n + 10)],
    { OSTREL_MEDIA_LATENCY_FILE: latencyFile },
    'listening on',
  );
  try {
    return runTool(['--port', String(port), '--api-key', apiKey, '--api-secret', apiSecret,
      '--participants', String(n), '--server-pid', String(server.pid), '--latency-file', latencyFile]);
  } finally {
    await stopProcess(server);
    rmSync(dir, { recursive: true, force: true });
  }
}

const janusBin =
  process.env.MEDIA_LOAD_JANUS === '0' ? '' : spawnSync('sh', ['-c', 'command -v janus'], { encoding: 'utf8' }).stdout.trim();
const janusLib = '/usr/lib/x86_64-linux-gnu/janus';

/** Janus with only its HTTP transport and video-room plugin. */
async function startJanus(dir, port) {
  const unused = (folder, keep) =>
    spawnSync('sh', ['-c', `ls ${janusLib}/${folder} | grep '\\.so$' | grep -v '${keep}' | paste -sd,`], {
      encoding: 'utf8',
    }).stdout.trim();
  writeFileSync(join(dir, 'janus.jcfg'), `general: {
  configs_folder = "${dir}"
  plugins_folder = "${janusLib}/plugins"
  transports_folder = "${janusLib}/transports"
  events_folder = "${janusLib}/events"
  loggers_folder = "${janusLib}/loggers"
  debug_level = 3
}
plugins: { disable = "${unused('plugins', 'libjanus_videoroom.so')}" }
transports: { disable = "${unused('transports', 'libjanus_http.so')}" }
loggers: { disable = "libjanus_jsonlog.so" }
`);
  writeFileSync(join(dir, 'janus.transport.http.jcfg'),
    `general: { base_path = "/janus", http = true, port = ${port}, https = false, ip = "127.0.0.1" }\nadmin: { admin_http = false }\n`);
  writeFileSync(join(dir, 'janus.plugin.videoroom.jcfg'), 'general: { }\n');
  const child = spawn(janusBin, ['-C', join(dir, 'janus.jcfg'), '-F', dir, '-o'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (chunk) => (errors += chunk));
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`janus exited with ${child.exitCode}: ${errors.slice(-2000)}`);
    const ok = await fetch(`http://127.0.0.1:${port}/janus/info`).then((r) => r.ok, () => false);
    if (ok) return child;
    await new Promise((r) => setTimeout(r, 100));
  }
  child.kill('SIGTERM');
  throw new Error('janus did not answer on its HTTP port within 30 s');
}

// Janus gathers no loopback candidates: both ends use the machine's own address.
const machineAddress = Object.values(networkInterfaces()).flat().find((a) => a.family === 'IPv4' && !a.internal)?.address;

async function janus(n) {
  if (!machineAddress) throw new Error('no IPv4 address besides loopback for Janus');
  const port = await freePort();
  const dir = mkdtempSync(join(tmpdir(), 'ostrel-media-load-janus-'));
  const server = await startJanus(dir, port);
  try {
    return runTool(['--janus-port', String(port), '--ice-address', machineAddress, '--participants', String(n), '--server-pid', String(server.pid)]);
  } finally {
    await stopProcess(server);
    rmSync(dir, { recursive: true, force: true });
  }
}

// The tool's publishers send 20 ms Opus frames. A server that cannot keep up
// still delivers on every stream, only fewer packets: the CPU and latency
// figures of such a row describe an overloaded server.
const SENT_PACKETS_PER_S = 50;
const fixed = (v, digits = 1) => (typeof v === 'number' ? v.toFixed(digits) : '–');

function printTable(rows) {
  const header = ['server', 'N', 'streams', 'delivering', `pkt/s/stream (of ${SENT_PACKETS_PER_S})`, 'CPU % core', 'CPU %/stream', 'lat p50 ms',
    'lat p99 ms', 'RSS MiB', 'PSS KiB/part (added)', 'threads', 'join p50/p95 ms', 'connected p50/p95 ms',
    'first track p50/p95 ms'];
  const lines = rows.map(({ server, r }) => [
    server, r.participants, r.forwarded_streams, r.streams_delivering, fixed(r.packets_per_stream_s),
    fixed(r.server_cpu_percent_of_core),
    fixed(r.server_cpu_percent_per_stream, 3), fixed(r.latency_p50_ms, 2), fixed(r.latency_p99_ms, 2),
    fixed(r.server_rss_mib), fixed(r.server_pss_added_kib_per_participant, 0), r.server_threads ?? '–',
    `${fixed(r.join_response_ms.p50, 0)}/${fixed(r.join_response_ms.p95, 0)}`,
    `${fixed(r.join_connected_ms.p50, 0)}/${fixed(r.join_connected_ms.p95, 0)}`,
    `${fixed(r.join_first_track_ms.p50, 0)}/${fixed(r.join_first_track_ms.p95, 0)}`,
  ].map(String));
  const widths = header.map((h, i) => Math.max(h.length, ...lines.map((l) => l[i].length)));
  const format = (cells) => cells.map((c, i) => c.padStart(widths[i])).join('  ');
  console.log(format(header));
  for (const l of lines) console.log(format(l));
}

const rows = [];
for (const n of sizes.length ? sizes : [20, 50]) {
  console.log(`media-load: ostrel-media, ${n} participants (${n * (n - 1)} forwarded streams), window ${window} s`);
  const r = await ostrelMedia(n);
  if (r) {
    rows.push({ server: 'ostrel-media', r });
    console.log(`  ${JSON.stringify(r)}`);
  }
}
if (janusBin) {
  for (const n of sizes.length ? sizes : [20, 50]) {
    console.log(`media-load: Janus video room, ${n} participants, window ${window} s`);
    const r = await janus(n).catch((e) => (console.error(`media-load: ${e.message}`), null));
    if (r) {
      rows.push({ server: 'janus', r });
      console.log(`  ${JSON.stringify(r)}`);
    }
  }
} else {
  console.log(process.env.MEDIA_LOAD_JANUS === '0'
    ? 'media-load: skipping the comparison with Janus (MEDIA_LOAD_JANUS=0)'
    : 'media-load: janus is not installed (apt-get install janus); skipping the comparison');
}

console.log('\nTargets: within one core (100 %), added latency p99 <= 5 ms, join p95 <= 300 ms.\n');
printTable(rows);

for (const { r } of rows.filter((row) => row.server === 'janus')) {
  const ours = rows.find((row) => row.server === 'ostrel-media' && row.r.participants === r.participants)?.r;
  const complete = (x) =>
    x && x.streams_delivering === x.forwarded_streams && x.min_stream_packets_s >= 0.9 * SENT_PACKETS_PER_S;
  if (complete(ours) && complete(r)) {
    const ratio = ours.server_cpu_percent_per_stream / r.server_cpu_percent_per_stream;
    console.log(`CPU per forwarded stream at N=${r.participants}: ostrel-media / Janus = ${ratio.toFixed(2)}`);
  }
}
