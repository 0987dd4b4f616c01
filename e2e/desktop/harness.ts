// Runs the real desktop host for end-to-end tests: a private X display, a
// private session bus, a private home (profile and single-instance socket)
// and the engine's DevTools endpoint on a free port for playwright-core.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import type { Readable } from 'node:stream';
import { tmpdir } from 'node:os';
import { dirname, join, relative, resolve } from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';
import { signIn, type TestUser } from '../browser/flows';
import {
  proxyRoutes,
  startOriginProxy,
  startService,
  type AnswerRewrite,
  type OriginProxy,
  type RunningService,
} from '../browser/harness';

export const repoRoot = resolve(import.meta.dirname, '..', '..');
export const hostBin = resolve(repoRoot, process.env.OSTREL_HOST_BIN ?? 'build/host/ostrel');
// The interface the host was built from.
export const webOut = resolve(repoRoot, process.env.OSTREL_WEB_OUT ?? 'web/out');
/** The test notification server, built with the host's tests: next to the host, or in the sanitizer build. */
export const fakeNotificationsBin =
  process.env.OSTREL_FAKE_NOTIFICATIONS_BIN ??
  [resolve(dirname(hostBin), 'tests'), resolve(repoRoot, 'build-asan/host/tests')]
    .map((dir) => join(dir, 'ostrel-fake-notifications'))
    .find((path) => existsSync(path)) ??
  '';

/** A Notify call as the test notification server prints it: one JSON line each, after "ready". */
export interface ShownNotification {
  id: number;
  appName: string;
  summary: string;
  body: string;
  actions: string[];
  desktopEntry: string;
}

/** Waits until a started test notification server is ready; answers a reader of the calls it took so far. */
export async function watchNotifications(server: ChildProcess): Promise<() => ShownNotification[]> {
  let printed = '';
  server.stdout?.setEncoding('utf8');
  server.stdout?.on('data', (chunk: string) => (printed += chunk));
  await waitFor('the notification server', () => (printed.startsWith('ready\n') ? true : undefined), 20000);
  return () =>
    printed
      .split('\n')
      .slice(1)
      .filter(Boolean)
      .map((line) => JSON.parse(line) as ShownNotification);
}

export function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      server.close(() => done(port));
    });
  });
}

export const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));

export async function waitFor<T>(what: string, probe: () => Promise<T | undefined> | T | undefined, timeoutMs = 60000): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

/** Starts a program and resolves with the first line it writes to `fd`. */
export function startWithLine(command: string, args: string[], fd: 1 | 3): Promise<{ child: ChildProcess; line: string }> {
  return new Promise((done, fail) => {
    const stdio: ('ignore' | 'pipe')[] = ['ignore', fd === 1 ? 'pipe' : 'ignore', 'ignore'];
    if (fd === 3) stdio.push('pipe');
    const child = spawn(command, args, { stdio });
    const stream = child.stdio[fd] as Readable | null;
    if (!stream) return fail(new Error(`${command}: no output stream`));
    let text = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk: string) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end >= 0) done({ child, line: text.slice(0, end).trim() });
    });
    child.once('exit', (code) => fail(new Error(`${command} ended (${code}) before it was ready`)));
    child.once('error', fail);
  });
}

/** Inline script texts of an HTML page, in order (script tags without src). */
export function inlineScripts(html: string): string[] {
  const scripts: string[] = [];
  for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (!/(^|\s)src\s*=/i.test(match[1] ?? '')) scripts.push(match[2] ?? '');
  }
  return scripts;
}

/** Every packaged HTML page as "/path/page.html" with its text. */
export function packagedPages(): { key: string; html: string }[] {
  const pages: { key: string; html: string }[] = [];
  const walk = (dir: string) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.name.endsWith('.html')) {
        pages.push({ key: '/' + relative(webOut, path).split('\\').join('/'), html: readFileSync(path, 'utf8') });
      }
    }
  };
  walk(webOut);
  return pages.sort((a, b) => a.key.localeCompare(b.key));
}

function polyfillCheckVisibility(): void {
  if ('checkVisibility' in Element.prototype) return;
  Object.defineProperty(Element.prototype, 'checkVisibility', {
    configurable: true,
    value(this: Element) {
      const style = getComputedStyle(this);
      const box = this.getBoundingClientRect();
      return style.visibility !== 'hidden' && style.display !== 'none' && (box.width > 0 || box.height > 0);
    },
  });
}

const polyfillSource = `(${polyfillCheckVisibility.toString()})();`;

interface ContextCreated {
  context: { id: number; name: string };
}

/**
 * playwright's click, fill and waits call Element.prototype.checkVisibility,
 * which the engine's Chromium 102 lacks. They run in playwright's own
 * isolated world, which has prototypes of its own, so the stand-in goes into
 * every world of the page: each one that exists now, each one created later,
 * and each new document's copy of the playwright world.
 */
async function installCheckVisibility(page: Page): Promise<void> {
  const session = await page.context().newCDPSession(page);
  const contexts = new Map<number, string>();
  const install = (id: number) =>
    session.send('Runtime.evaluate', { expression: polyfillSource, contextId: id }).catch(() => undefined);
  session.on('Runtime.executionContextCreated', (event: ContextCreated) => {
    contexts.set(event.context.id, event.context.name);
    void install(event.context.id);
  });
  session.on('Runtime.executionContextDestroyed', (event: { executionContextId: number }) => {
    contexts.delete(event.executionContextId);
  });
  await session.send('Runtime.enable');
  // playwright asks for its world while connecting; wait until it is there
  const utility = await waitFor(
    "playwright's isolated world",
    () => [...contexts].find(([, name]) => name.startsWith('__playwright_utility_world_')),
    30000,
  );
  const [utilityId, utilityName] = utility;
  await session.send('Page.addScriptToEvaluateOnNewDocument', { source: polyfillSource, worldName: utilityName });
  await page.addInitScript(polyfillCheckVisibility);
  await install(utilityId);
  await page.evaluate(polyfillCheckVisibility);
  const check = (await session.send('Runtime.evaluate', {
    expression: "typeof Element.prototype.checkVisibility === 'function'",
    contextId: utilityId,
    returnByValue: true,
  })) as { result: { value?: unknown } };
  if (check.result.value !== true) throw new Error("checkVisibility is missing from playwright's world");
}

/** A private X display and session bus, for the host and for benchmarks that start it. */
export interface Display {
  display: string;
  busAddress: string;
  stop(): void;
}

export async function startDisplay(): Promise<Display> {
  const xvfb = await startWithLine('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], 3);
  const bus = await startWithLine('dbus-daemon', ['--session', '--nofork', '--print-address=1'], 1).catch((error: unknown) => {
    xvfb.child.kill('SIGTERM');
    throw error;
  });
  return {
    display: `:${xvfb.line}`,
    busAddress: bus.line,
    stop() {
      bus.child.kill('SIGTERM');
      xvfb.child.kill('SIGTERM');
    },
  };
}

/** Resolves once a window manager (openbox, say) manages `display`. */
export async function waitForWindowManager(display: string): Promise<void> {
  await waitFor('the window manager', () =>
    /window id/.test(spawnSync('xprop', ['-root', '-display', display, '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).stdout) ? true : undefined,
  );
}

const xdotool = (env: NodeJS.ProcessEnv, ...args: string[]) => spawnSync('xdotool', args, { env, encoding: 'utf8', timeout: 10000 });

/**
 * Minimises, as a user would through the window manager, every shown window
 * that `xdotool search` finds with `search` on the display of `env`; their ids.
 */
export function minimizeWindows(env: NodeJS.ProcessEnv, search: string[]): string[] {
  const ids = xdotool(env, 'search', '--onlyvisible', ...search).stdout.split('\n').filter(Boolean);
  if (ids.length === 0) throw new Error(`no shown window to minimise (${search.join(' ')})`);
  for (const id of ids) xdotool(env, 'windowminimize', '--sync', id);
  return ids;
}

/** Brings windows back to the front. */
export function activateWindows(env: NodeJS.ProcessEnv, ids: string[]): void {
  for (const id of ids) xdotool(env, 'windowactivate', '--sync', id);
}

/**
 * The environment of a host (or browser) with its own home, data, config,
 * cache and runtime directories under `dir`, which this creates; the
 * engine's DevTools endpoint listens on `debugPort` when given.
 */
export function profileEnv(dir: string, screen: Pick<Display, 'display' | 'busAddress'>, debugPort?: number): NodeJS.ProcessEnv {
  for (const sub of ['home', 'data', 'config', 'cache', 'run']) mkdirSync(join(dir, sub), { recursive: true });
  chmodSync(join(dir, 'run'), 0o700);
  return {
    PATH: process.env.PATH,
    HOME: join(dir, 'home'),
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_CACHE_HOME: join(dir, 'cache'),
    XDG_RUNTIME_DIR: join(dir, 'run'),
    DISPLAY: screen.display,
    DBUS_SESSION_BUS_ADDRESS: screen.busAddress,
    QTWEBENGINE_DISABLE_SANDBOX: '1', // tests and benchmarks run as root
    ...(debugPort === undefined ? {} : { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}` }),
    QT_QPA_PLATFORM: 'xcb',
  };
}

export class DesktopSession {
  readonly dir = mkdtempSync(join(tmpdir(), 'ostrel-desktop-'));
  display = '';
  busAddress = '';
  debugPort = 0;
  host: ChildProcess | undefined;
  private screen: Display | undefined;
  private helpers: ChildProcess[] = [];

  /** The executable this session starts: the built host unless given. */
  readonly hostBin: string;
  /** The file it names once started: a link to it may later name another. */
  private executable: string | undefined;

  /** With a proxy port, the host sends its traffic through that proxy; `engineFlags` go to its Chromium. */
  constructor(private readonly options: { proxyPort?: number; hostBin?: string; engineFlags?: string[] } = {}) {
    this.hostBin = options.hostBin ?? hostBin;
  }

  /** The environment of the host and of any second start. */
  env(): NodeJS.ProcessEnv {
    const env = profileEnv(this.dir, this, this.debugPort);
    const flags = [...(this.options.engineFlags ?? [])];
    if (this.options.proxyPort !== undefined) {
      flags.unshift(`--proxy-server=http://127.0.0.1:${this.options.proxyPort}`, '--proxy-bypass-list=<-loopback>');
    }
    if (flags.length > 0) env.QTWEBENGINE_CHROMIUM_FLAGS = flags.join(' ');
    return env;
  }

  async start(): Promise<void> {
    if (!existsSync(this.hostBin)) throw new Error(`no host executable at ${this.hostBin} (build it first)`);
    this.executable = realpathSync(this.hostBin);
    this.screen = await startDisplay();
    this.display = this.screen.display;
    this.busAddress = this.screen.busAddress;
    this.debugPort = await freePort();
    this.host = this.spawnHost();
    await this.waitForPage();
  }

  spawnHost(): ChildProcess {
    return spawn(this.hostBin, [], { env: this.env(), stdio: 'ignore', cwd: this.dir });
  }

  /** Starts a window manager on the session's display, so that the host's window can be minimised. */
  async manageWindows(): Promise<void> {
    this.spawnHelper('openbox', []);
    await waitForWindowManager(this.display);
  }

  /** Minimises the host's window through the window manager, or brings it back. */
  setMinimized(minimized: boolean): void {
    if (minimized) this.shownWindows = minimizeWindows(this.env(), ['--name', '^Ostrel$']);
    else activateWindows(this.env(), this.shownWindows);
  }

  private shownWindows: string[] = [];

  /** Starts a helper that lives as long as the session (e.g. a bus monitor). */
  spawnHelper(command: string, args: string[]): ChildProcess {
    const child = spawn(command, args, { env: this.env(), stdio: ['ignore', 'pipe', 'ignore'] });
    this.helpers.push(child);
    return child;
  }

  async pageTargets(): Promise<{ url: string; type: string }[]> {
    try {
      const answer = await fetch(`http://127.0.0.1:${this.debugPort}/json/list`);
      return (await answer.json()) as { url: string; type: string }[];
    } catch {
      return [];
    }
  }

  async waitForPage(): Promise<string> {
    return waitFor('the host window', async () => {
      const page = (await this.pageTargets()).find((t) => t.type === 'page');
      return page?.url;
    });
  }

  async connect(): Promise<{ browser: Browser; page: Page }> {
    const browser = await chromium.connectOverCDP(`http://127.0.0.1:${this.debugPort}`, { noDefaults: true });
    const page = browser.contexts()[0]?.pages()[0];
    if (!page) throw new Error('the host shows no page');
    await installCheckVisibility(page);
    return { browser, page };
  }

  /** Host processes (not engine helpers) that belong to this session. */
  hostProcesses(): number[] {
    const runtime = `XDG_RUNTIME_DIR=${join(this.dir, 'run')}`;
    const executable = this.executable ?? realpathSync(this.hostBin);
    const pids: number[] = [];
    for (const name of readdirSync('/proc')) {
      if (!/^\d+$/.test(name)) continue;
      try {
        if (readlinkSync(`/proc/${name}/exe`) !== executable) continue;
        const env = readFileSync(`/proc/${name}/environ`, 'latin1').split('\0');
        if (env.includes(runtime)) pids.push(Number(name));
      } catch {
        // ended meanwhile, or not ours to read
      }
    }
    return pids;
  }

  /** Top-level X windows titled `title`, with their geometry ("WxH"). */
  windows(title: string): string[] {
    const tree = spawnSync('xwininfo', ['-root', '-tree', '-display', this.display], { encoding: 'utf8' }).stdout;
    const found: string[] = [];
    for (const line of tree.split('\n')) {
      const match = /^\s+0x[0-9a-f]+ "(.*)": \(.*\)\s+(\d+x\d+)\+/.exec(line);
      if (match && match[1] === title) found.push(match[2] ?? '');
    }
    return found;
  }

  async stop(): Promise<void> {
    for (const pid of this.hostProcesses()) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        // already gone
      }
    }
    await waitFor('the host to end', () => (this.hostProcesses().length === 0 ? true : undefined), 15000).catch(() => {
      for (const pid of this.hostProcesses()) process.kill(pid, 'SIGKILL');
    });
    for (const helper of this.helpers.reverse()) helper.kill('SIGTERM');
    this.screen?.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

/** The service, the origin proxy in front of it and the host going through the proxy. */
export interface DesktopRig {
  service: RunningService;
  proxy: OriginProxy;
  desktop: DesktopSession;
  /** Connects to the host's page, closing a connection made before. */
  connect(): Promise<Page>;
  /** Connects and signs in as `user` on the host's sign-in page; resolves once the page has left sign-in. */
  signIn(user: TestUser, options?: { oldEngine?: boolean }): Promise<Page>;
  /** Quits the host as a session logout does (SIGTERM) and waits until it has ended. */
  quitHost(): Promise<void>;
  /** Starts the host again on the same profile and waits for its page. */
  restartHost(): Promise<void>;
  close(): Promise<void>;
}

export interface DesktopRigOptions {
  /** Arguments for the service. */
  serviceArgs?: string[];
  /** The executable to start instead of the built host. */
  hostBin?: string;
  /** More origins for the proxy ("host:port" to a local port) and rewrites of its answers. */
  routes?: Record<string, number>;
  rewrite?: AnswerRewrite;
  /** Flags for the host's Chromium (e.g. fake media devices). */
  engineFlags?: string[];
}

export async function startDesktopRig(options: DesktopRigOptions = {}): Promise<DesktopRig> {
  const service = await startService(options.serviceArgs);
  let proxy: OriginProxy | undefined;
  let desktop: DesktopSession | undefined;
  let browser: Browser | undefined;
  const close = async () => {
    await browser?.close().catch(() => undefined);
    await desktop?.stop();
    await proxy?.close();
    await service.stop();
  };
  try {
    proxy = await startOriginProxy({ ...proxyRoutes(service), ...options.routes }, { rewrite: options.rewrite });
    desktop = new DesktopSession({ proxyPort: proxy.port, hostBin: options.hostBin, engineFlags: options.engineFlags });
    await desktop.start();
  } catch (error) {
    await close();
    throw error;
  }
  const session = desktop;
  const rig: DesktopRig = {
    service,
    proxy,
    desktop: session,
    async connect() {
      await browser?.close().catch(() => undefined);
      const connection = await session.connect();
      browser = connection.browser;
      return connection.page;
    },
    async signIn(user, options) {
      const page = await rig.connect();
      if (!/^ostrel:\/\/app\/login\//.test(page.url())) throw new Error(`the host does not start on sign-in: ${page.url()}`);
      await signIn(page, service, user, undefined, options);
      return page;
    },
    async quitHost() {
      await browser?.close().catch(() => undefined);
      browser = undefined;
      for (const pid of session.hostProcesses()) process.kill(pid, 'SIGTERM');
      await waitFor('the host to end', () => (session.hostProcesses().length === 0 ? true : undefined), 30000);
    },
    async restartHost() {
      session.host = session.spawnHost();
      await session.waitForPage();
    },
    close,
  };
  return rig;
}
