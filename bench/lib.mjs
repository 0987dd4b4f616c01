// Helpers shared by the benchmarks. What they have in common with the tests
// (the built interface, Chromium's flags, a static site, the service, the
// host's private display and profile) comes from the tests'
// harnesses, so both start things the same way.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { runnerImport } from 'vite';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..');

/** Loads a TypeScript module of the repository. */
export const loadModule = async (path) => (await runnerImport(resolve(repoRoot, path))).module;

const harnesses = await loadModule('bench/harnesses.ts');
/** The browser tests' harness: service, origin proxy, Chromium, static site. */
export const browserHarness = harnesses.browser;
/** The desktop tests' harness: host executable, private display, profile. */
export const desktopHarness = harnesses.desktop;
/** Account steps through the service's API and the sign-in form. */
export const flows = harnesses.flows;
/** The service tests' harness: the service binary started on free ports. */
export const serviceHarness = harnesses.service;
/** The media server on a free port, and the service, proxy and Chromium set up for voice rooms. */
export const mediaHarness = harnesses.media;
export const voiceHarness = harnesses.voice;
export const { CHROMIUM_FLAGS, serveDirectory, png } = browserHarness;
/** The built interface: OSTREL_WEB_OUT or web/out, or a fresh build in a temporary directory. */
export const builtInterface = browserHarness.webDir;
export const { freePort, sleep, waitFor, startDisplay, profileEnv, hostBin } = desktopHarness;

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

/**
 * The CPU time of process `pid` and the time its threads were ready to run
 * but waited for a CPU, in seconds, from the scheduler's own counters: on a
 * shared machine the wait says how much of a run's wall time went to others.
 */
export function processTimes(pid) {
  let cpu = 0;
  let waited = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const [run, wait] = readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ').map(Number);
      cpu += run / 1e9;
      waited += wait / 1e9;
    } catch {
      // the thread ended meanwhile
    }
  }
  return { cpu, waited };
}

/** The processes `roots` and all their descendants. */
export function processTree(roots) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // ended meanwhile
    }
  }
  const members = new Set(roots);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, ppid] of parents) {
      if (!members.has(pid) && members.has(ppid)) {
        members.add(pid);
        grew = true;
      }
    }
  }
  return [...members];
}

/** Summed PSS (kB) of `roots` and every process under them, with how many processes that was. */
export function treePssKb(roots) {
  const members = processTree(roots);
  let kb = 0;
  for (const pid of members) {
    try {
      kb += Number(/^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
    } catch {
      // ended meanwhile
    }
  }
  return { kb, processes: members.length };
}

/**
 * PSS (kB) of each process of the tree under `roots`, named by its engine process type (`browser` for the host itself),
 * with its anonymous, file-backed and shared-memory parts.
 */
export function pssByProcess(roots) {
  const rows = [];
  for (const pid of processTree(roots)) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
      // the engine rewrites its helpers' command lines into one space-separated string
      const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
      const type = args.find((arg) => arg.startsWith('--type='))?.slice('--type='.length) ?? 'browser';
      // anonymous memory is the process's own; file-backed is mostly the shared libraries, split among their users
      rows.push({ pid, type, kb: field('Pss'), anonKb: field('Pss_Anon'), fileKb: field('Pss_File'), shmemKb: field('Pss_Shmem') });
    } catch {
      // ended meanwhile
    }
  }
  return rows;
}

/**
 * How many processes outside the tree under `roots` map the web engine's
 * library. Its pages are shared with them too, so while others run (another
 * host, a test) the tree's PSS reads lower than it would alone.
 */
export function otherEngineProcesses(roots) {
  const ours = new Set(processTree(roots));
  let count = 0;
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || ours.has(Number(name))) continue;
    try {
      if (readFileSync(`/proc/${name}/maps`, 'utf8').includes('libQt6WebEngineCore')) count += 1;
    } catch {
      // ended meanwhile, or not ours to read
    }
  }
  return count;
}

/** Starts a browser-like program in a process group of its own, so that it can be ended with everything it started. */
function spawnGroup(command, args, env) {
  return spawn(command, args, { env, stdio: 'ignore', detached: true });
}

/** Ends a program started by spawnGroup and everything it started. */
async function killGroup(child) {
  const ended = new Promise((done) => (child.exitCode !== null || child.signalCode !== null ? done() : child.once('exit', done)));
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // already gone
  }
  await ended;
}

/** Waits until the DevTools endpoint on `port` lists a page whose address passes `test`. */
async function waitForPageTarget(port, test) {
  await waitFor('a page on the DevTools endpoint', async () => {
    try {
      const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
      return targets.some((target) => target.type === 'page' && test(target.url)) ? true : undefined;
    } catch {
      return undefined; // not listening yet
    }
  });
}

/**
 * Starts the desktop host on `screen` with a fresh profile in `dir`, its DevTools endpoint on `port`;
 * OSTREL_BENCH_ENGINE_FLAGS, when set, go to its engine as well, to compare against the host's own.
 */
export const hostStarter = (screen) => (dir, port) => {
  const env = profileEnv(dir, screen, port);
  if (process.env.OSTREL_BENCH_ENGINE_FLAGS) env.QTWEBENGINE_CHROMIUM_FLAGS = process.env.OSTREL_BENCH_ENGINE_FLAGS;
  return spawnGroup(hostBin, [], env);
};

/** Starts Debian's Chromium on `screen` with a fresh profile in `dir`, its DevTools endpoint on `port`, with `args` last. */
export const chromiumStarter = (screen, args) => (dir, port) =>
  spawnGroup(
    process.env.OSTREL_CHROMIUM ?? '/usr/bin/chromium',
    [...CHROMIUM_FLAGS, `--user-data-dir=${join(dir, 'profile')}`, `--remote-debugging-port=${port}`, ...args],
    profileEnv(dir, screen),
  );

/**
 * One start of a browser process with a fresh profile: `start(dir, port)`
 * spawns it, and once its DevTools endpoint lists a page whose address passes
 * `test`, `use` gets the connection, the process and the spawn time. The
 * process and everything it started are ended afterwards.
 */
export async function withStartedBrowser(start, use, test = () => true) {
  const dir = mkdtempSync(join(tmpdir(), 'ostrel-bench-start-'));
  const port = await freePort();
  const spawnedAt = Date.now();
  const child = start(dir, port);
  try {
    await waitForPageTarget(port, test);
    const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
    try {
      return await use({ browser, child, spawnedAt });
    } finally {
      await browser.close().catch(() => undefined);
    }
  } finally {
    await killGroup(child);
    rmSync(dir, { recursive: true, force: true });
  }
}
