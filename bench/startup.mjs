// Prints the time from process start to an interactive sign-in form, in the
// desktop host and, side by side, the same page in Debian's Chromium, both on
// one private X display. Target for the host: median <= 800 ms.
//
// The sign-in screen sets the performance mark "ostrel:login-ready" when it is
// on screen and usable; its absolute time (timeOrigin + startTime) minus the
// moment the process was spawned is the figure. Runs: OSTREL_BENCH_RUNS (5).
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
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

/** Starts a helper and resolves with the first line it writes on `fd`. */
function firstLine(command, args, fd) {
  return new Promise((done, fail) => {
    const stdio = ['ignore', fd === 1 ? 'pipe' : 'ignore', 'ignore'];
    if (fd === 3) stdio.push('pipe');
    const child = spawn(command, args, { stdio });
    let text = '';
    child.stdio[fd].setEncoding('utf8');
    child.stdio[fd].on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end >= 0) done({ child, line: text.slice(0, end).trim() });
    });
    child.once('exit', (code) => fail(new Error(`${command} ended (${code})`)));
  });
}

async function until(what, probe, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

/** Spawns a browser process and measures spawn -> "ostrel:login-ready". */
async function measure(command, args, env, debugPort) {
  const spawnedAt = Date.now();
  const child = spawn(command, args, { env, stdio: 'ignore', detached: true });
  try {
    await until('the DevTools endpoint', async () => {
      try {
        const list = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json();
        return list.some((target) => target.type === 'page') ? true : undefined;
      } catch {
        return undefined;
      }
    });
    const browser = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { noDefaults: true });
    try {
      const page = await until('the page', () => browser.contexts()[0]?.pages()[0]);
      const readyAt = await until('the sign-in form', async () => {
        // An evaluation may hang or fail while the first document is replaced.
        const probe = page
          .evaluate(() => {
            const mark = performance.getEntriesByName('ostrel:login-ready')[0];
            return mark ? performance.timeOrigin + mark.startTime : null;
          })
          .catch(() => null);
        const value = await Promise.race([probe, sleep(250).then(() => null)]);
        return value ?? undefined;
      });
      return readyAt - spawnedAt;
    } finally {
      await browser.close().catch(() => undefined);
    }
  } finally {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
    await new Promise((done) => (child.exitCode !== null ? done() : child.once('exit', done)));
  }
}

function profileEnv(dir, display, bus, extra = {}) {
  for (const sub of ['home', 'data', 'config', 'cache', 'run']) mkdirSync(join(dir, sub), { recursive: true, mode: 0o700 });
  return {
    PATH: process.env.PATH,
    HOME: join(dir, 'home'),
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_CACHE_HOME: join(dir, 'cache'),
    XDG_RUNTIME_DIR: join(dir, 'run'),
    DISPLAY: display,
    DBUS_SESSION_BUS_ADDRESS: bus,
    ...extra,
  };
}

if (!existsSync(hostBin)) {
  console.error(`no host executable at ${hostBin}`);
  process.exit(1);
}

const xvfb = await firstLine('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], 3);
const bus = await firstLine('dbus-daemon', ['--session', '--nofork', '--print-address=1'], 1);
const display = `:${xvfb.line}`;
const site = await serveDirectory(builtInterface());
const figures = { host: [], chromium: [] };
try {
  for (let run = 0; run < RUNS; run += 1) {
    {
      const dir = mkdtempSync(join(tmpdir(), 'ostrel-bench-host-'));
      const port = await freePort();
      const env = profileEnv(dir, display, bus.line, {
        QTWEBENGINE_DISABLE_SANDBOX: '1', // benchmarks run as root
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        QT_QPA_PLATFORM: 'xcb',
      });
      figures.host.push(await measure(hostBin, [], env, port));
      rmSync(dir, { recursive: true, force: true });
    }
    {
      const dir = mkdtempSync(join(tmpdir(), 'ostrel-bench-chromium-'));
      const port = await freePort();
      const env = profileEnv(dir, display, bus.line);
      const args = [...CHROMIUM_FLAGS, `--user-data-dir=${join(dir, 'profile')}`, `--remote-debugging-port=${port}`, `${site.origin}/login/`];
      figures.chromium.push(await measure(chromiumBin, args, env, port));
      rmSync(dir, { recursive: true, force: true });
    }
  }
} finally {
  await site.close();
  bus.child.kill('SIGTERM');
  xvfb.child.kill('SIGTERM');
}

const show = (values) => values.map((value) => Math.round(value)).join(', ');
console.log(`process start -> interactive sign-in form, ${RUNS} runs, fresh profile each (ms)`);
console.log(`load average ${loadavg().map((value) => value.toFixed(1)).join(' ')} on this machine (figures are only comparable when it is quiet)`);
console.log(`desktop host     median ${Math.round(median(figures.host))}  runs [${show(figures.host)}]  (target <= 800)`);
console.log(`Debian chromium  median ${Math.round(median(figures.chromium))}  runs [${show(figures.chromium)}]`);
