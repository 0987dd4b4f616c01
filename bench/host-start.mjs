// Prints, side by side for the desktop host and for Debian's Chromium
// showing the same sign-in page: the time from process start to the page's
// first script (window.__ostrelFirstScript, wall-clock ms, minus the spawn
// time) and the summed PSS of the process and its children once the page
// has loaded; medians of OSTREL_BENCH_RUNS (5) runs on one private X
// display. Also prints the size of the host executable and of its packed
// file table. Prints only; asserts nothing.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, chmodSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { builtInterface, CHROMIUM_FLAGS, median, repoRoot, serveDirectory } from './lib.mjs';

const RUNS = Number(process.env.OSTREL_BENCH_RUNS ?? 5);
const hostBin = resolve(repoRoot, process.env.OSTREL_HOST_BIN ?? 'build/host/ostrel');
const chromiumBin = process.env.OSTREL_CHROMIUM ?? '/usr/bin/chromium';
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

function firstLine(command, args, fd) {
  return new Promise((done, fail) => {
    const stdio = ['ignore', fd === 1 ? 'pipe' : 'ignore', 'ignore'];
    if (fd === 3) stdio.push('pipe');
    const child = spawn(command, args, { stdio });
    let text = '';
    child.stdio[fd].setEncoding('utf8');
    child.stdio[fd].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) done({ child, line: text.split('\n')[0].trim() });
    });
    child.once('exit', (code) => fail(new Error(`${command} ended (${code})`)));
  });
}

/** The process and all its descendants. */
function processTree(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(name), ppid);
    } catch {
      // ended meanwhile
    }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) {
    for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
  }
  return tree;
}

function pssMiB(root) {
  let kib = 0;
  for (const pid of processTree(root)) {
    try {
      const match = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (match) kib += Number(match[1]);
    } catch {
      // ended meanwhile
    }
  }
  return kib / 1024;
}

async function waitForPage(port, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    try {
      const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
      if (targets.some((t) => t.type === 'page' && t.url.includes('/login/'))) return;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  throw new Error('no page');
}

async function stopTree(child) {
  const pids = processTree(child.pid);
  const ended = new Promise((done) => child.once('exit', done));
  child.kill('SIGTERM');
  await Promise.race([ended, sleep(10000)]);
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

/** One start: spawn, wait for the sign-in page, read its first-script time and the memory. */
async function measure(start) {
  const dir = mkdtempSync(join(tmpdir(), 'ostrel-bench-start-'));
  for (const sub of ['home', 'data', 'run']) mkdirSync(join(dir, sub));
  chmodSync(join(dir, 'run'), 0o700);
  const port = await freePort();
  const spawnedAt = Date.now();
  const child = start(dir, port);
  try {
    await waitForPage(port);
    const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
    const page = browser.contexts()[0].pages().find((p) => p.url().includes('/login/'));
    await page.waitForFunction(() => document.readyState === 'complete' && window.__ostrelFirstScript);
    const firstScript = (await page.evaluate(() => window.__ostrelFirstScript)) - spawnedAt;
    await sleep(1000); // let the page settle before reading the memory
    const pss = pssMiB(child.pid);
    await browser.close().catch(() => undefined);
    return { firstScript, pss };
  } finally {
    await stopTree(child);
    rmSync(dir, { recursive: true, force: true });
  }
}

const web = builtInterface();
if (!existsSync(hostBin)) throw new Error(`no host executable at ${hostBin}`);
const xvfb = await firstLine('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], 3);
const display = `:${xvfb.line}`;
const site = await serveDirectory(web);

const env = (dir, extra) => ({
  PATH: process.env.PATH,
  HOME: join(dir, 'home'),
  XDG_DATA_HOME: join(dir, 'data'),
  XDG_RUNTIME_DIR: join(dir, 'run'),
  DISPLAY: display,
  ...extra,
});

const startHost = (dir, port) =>
  spawn(hostBin, [], {
    env: env(dir, { QTWEBENGINE_DISABLE_SANDBOX: '1', QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }),
    stdio: 'ignore',
  });
const startChromium = (dir, port) =>
  spawn(
    chromiumBin,
    [
      ...CHROMIUM_FLAGS,
      `--user-data-dir=${join(dir, 'profile')}`,
      `--remote-debugging-port=${port}`,
      `--app=${site.origin}/login/index.html`,
    ],
    { env: env(dir, {}), stdio: 'ignore' },
  );

const results = { host: [], chromium: [] };
try {
  for (let run = 0; run < RUNS; run++) {
    results.host.push(await measure(startHost));
    results.chromium.push(await measure(startChromium));
  }
} finally {
  await site.close();
  xvfb.child.kill('SIGTERM');
}

const row = (label, pick, unit) => {
  const host = median(results.host.map(pick));
  const other = median(results.chromium.map(pick));
  console.log(`${label.padEnd(30)} ${host.toFixed(0).padStart(8)} ${unit}   ${other.toFixed(0).padStart(8)} ${unit}`);
};
const stats = join(dirname(hostBin), 'ostrel_web_table.cpp.json');
const packed = existsSync(stats) ? JSON.parse(readFileSync(stats, 'utf8')) : undefined;

console.log(`host-start: median of ${RUNS} runs            ostrel host      chromium --app`);
row('start -> first script', (r) => r.firstScript, 'ms ');
row('PSS after load (all processes)', (r) => r.pss, 'MiB');
console.log(`host executable                ${(statSync(hostBin).size / 1048576).toFixed(1)} MiB (${statSync(hostBin).size} bytes)`);
if (packed) {
  console.log(
    `packed file table              ${(packed.packedBytes / 1024).toFixed(1)} KiB brotli of ${(packed.rawBytes / 1024).toFixed(1)} KiB, ${packed.files} files`,
  );
}
