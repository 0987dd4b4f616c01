// Browser notifications of a hidden page, as a person meets them: Chromium
// with a window (on a private X display, under a window manager) hands its
// notifications to the desktop's notification server, here the small test
// server on a private session bus. A message from another person shows
// nothing while the window is shown; once the window is minimised it becomes a
// notification with the sender and the text, and activating that notification
// on the server (what a click does) runs the page's own click handler, which
// brings the window back and opens the conversation.
//
// playwright emulates focus on every page it drives, which keeps the page
// visible even in a minimised window; so it signs the person in and then lets
// go, and the hidden page is read through a bare DevTools connection.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import { accountViaApi, signIn, tokenViaApi } from '../browser/flows';
import {
  CHROMIUM_FLAGS,
  origins,
  proxyRoutes,
  serviceBinary,
  serviceCall,
  startOriginProxy,
  startService,
  webUrl,
  type OriginProxy,
  type RunningService,
} from '../browser/harness';
import {
  fakeNotificationsBin,
  freePort,
  minimizeWindows,
  startDisplay,
  waitFor,
  waitForWindowManager,
  watchNotifications,
  type Display,
  type ShownNotification,
} from '../desktop/harness';
import { WAIT } from './harness';

const ready =
  existsSync(serviceBinary()) &&
  fakeNotificationsBin !== '' &&
  ['/usr/bin/openbox', '/usr/bin/xdotool', '/usr/bin/gdbus'].every(existsSync);

/** A bare DevTools connection to one target: commands and their answers, nothing else. */
class DevTools {
  private next = 0;
  private readonly waiting = new Map<number, (answer: { result?: unknown; error?: { message: string } }) => void>();

  private constructor(private readonly socket: WebSocket) {
    socket.on('message', (data) => {
      const message = JSON.parse(String(data)) as { id?: number; result?: unknown; error?: { message: string } };
      if (message.id !== undefined) this.waiting.get(message.id)?.(message);
      this.waiting.delete(message.id ?? -1);
    });
  }

  static async open(address: string): Promise<DevTools> {
    const socket = new WebSocket(address);
    await new Promise((done, fail) => socket.once('open', done).once('error', fail));
    return new DevTools(socket);
  }

  async send<T>(method: string, params: object = {}): Promise<T> {
    const id = ++this.next;
    const answer = await new Promise<{ result?: unknown; error?: { message: string } }>((done) => {
      this.waiting.set(id, done);
      this.socket.send(JSON.stringify({ id, method, params }));
    });
    if (answer.error) throw new Error(`${method}: ${answer.error.message}`);
    return answer.result as T;
  }

  /** The value of a page expression. */
  async evaluate<T>(expression: string): Promise<T> {
    const answer = await this.send<{ result: { value: T } }>('Runtime.evaluate', { expression, returnByValue: true });
    return answer.result.value;
  }

  close(): void {
    this.socket.close();
  }
}

describe.skipIf(!ready)('browser notifications of a hidden page', () => {
  let screen: Display;
  let env: NodeJS.ProcessEnv;
  let profile: string;
  let service: RunningService;
  let proxy: OriginProxy;
  let debugPort: number;
  const helpers: ChildProcess[] = [];
  const connections: DevTools[] = [];
  let shown: () => ShownNotification[];

  async function stopProcess(child: ChildProcess): Promise<void> {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    const stubborn = setTimeout(() => child.kill('SIGKILL'), 10000);
    await exited;
    clearTimeout(stubborn);
  }

  function spawnHelper(command: string, args: string[]): ChildProcess {
    const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'ignore'] });
    helpers.push(child);
    return child;
  }

  /** The DevTools address of the browser, or of its page once it has one. */
  const address = async (kind: 'browser' | 'page'): Promise<string | undefined> => {
    const base = `http://127.0.0.1:${debugPort}`;
    try {
      if (kind === 'browser') return ((await (await fetch(`${base}/json/version`)).json()) as { webSocketDebuggerUrl: string }).webSocketDebuggerUrl;
      const targets = (await (await fetch(`${base}/json/list`)).json()) as Array<{ type: string; webSocketDebuggerUrl: string }>;
      return targets.find((target) => target.type === 'page')?.webSocketDebuggerUrl;
    } catch {
      return undefined; // not listening yet
    }
  };
  const devtools = async (kind: 'browser' | 'page'): Promise<DevTools> => {
    const connection = await DevTools.open(await waitFor(`the ${kind}'s DevTools`, () => address(kind), 60000));
    connections.push(connection);
    return connection;
  };

  beforeAll(async () => {
    screen = await startDisplay();
    profile = mkdtempSync(join(tmpdir(), 'ostrel-hidden-page-'));
    env = { ...process.env, DISPLAY: screen.display, DBUS_SESSION_BUS_ADDRESS: screen.busAddress, HOME: profile };
    shown = await watchNotifications(spawnHelper(fakeNotificationsBin, []));
    spawnHelper('openbox', []);
    await waitForWindowManager(screen.display);

    service = await startService();
    proxy = await startOriginProxy(proxyRoutes(service));
    debugPort = await freePort();
    spawnHelper(process.env.OSTREL_CHROMIUM ?? '/usr/bin/chromium', [
      ...CHROMIUM_FLAGS,
      `--proxy-server=http://127.0.0.1:${proxy.port}`,
      '--proxy-bypass-list=<-loopback>',
      '--password-store=basic',
      `--user-data-dir=${join(profile, 'chromium')}`,
      `--remote-debugging-port=${debugPort}`,
      'about:blank',
    ]);
    await waitFor('the browser window', () => address('page'), 60000);
    // The person allows notifications for the site; the grant lasts as long as this connection.
    const browserSession = await devtools('browser');
    await browserSession.send('Browser.grantPermissions', { permissions: ['notifications'], origin: origins.webOrigin });
  }, 180_000);

  afterAll(async () => {
    for (const connection of connections) connection.close();
    // Each must be gone before its files are removed: a browser still shutting
    // down writes into its profile while the directory is being emptied.
    for (const helper of helpers.reverse()) await stopProcess(helper);
    await proxy?.close();
    await service?.stop();
    screen?.stop();
    if (profile) rmSync(profile, { recursive: true, force: true });
  });

  it('shows nothing while the window is shown, notifies once it is minimised, and the click opens the conversation', async () => {
    const [reader, writer] = [await accountViaApi(service), await accountViaApi(service)];
    const writerToken = await tokenViaApi(service, writer);
    const me = await serviceCall<{ id: string }>(service, 'GET', '/v1/me', { token: await tokenViaApi(service, reader) });
    const made = await serviceCall<{ id: string }>(service, 'POST', '/v1/conversations', {
      token: writerToken,
      body: { participantIds: [me.body.id] },
    });
    expect(made.status, JSON.stringify(made.body)).toBeLessThan(300);
    const conversation = made.body.id;
    const send = async (content: string) => {
      const sent = await serviceCall(service, 'POST', `/v1/channels/${conversation}/messages`, {
        token: writerToken,
        body: { clientId: crypto.randomUUID(), content },
      });
      expect(sent.status, JSON.stringify(sent.body)).toBeLessThan(300);
    };

    // Signed in, with the window shown: the permission is granted, so nothing asks, and a
    // message shows nothing. The service's notification makes the workspace reload its
    // conversations, in the same turn in which a system notification would be made; the
    // browser hands one to the server a little later, so the check that none came is
    // made again once the hidden page's notification, sent later the same way, is there.
    const driver = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`);
    const page = driver.contexts()[0]!.pages()[0]!;
    await page.goto(webUrl('/login/'));
    await signIn(page, service, reader);
    await page.getByRole('navigation', { name: 'Сообщества' }).waitFor(WAIT);
    expect(await page.evaluate(() => [document.visibilityState, Notification.permission])).toEqual(['visible', 'granted']);
    expect(await page.getByText('Включить системные уведомления').count()).toBe(0);
    const reloaded = page.waitForRequest((request) => request.url().endsWith('/v1/conversations'), WAIT);
    await send('Ты здесь?');
    await reloaded;
    expect(shown()).toEqual([]);
    await driver.close();

    const tab = await devtools('page');
    const visibility = () => tab.evaluate<string>('document.visibilityState');
    minimizeWindows(env, ['--class', 'chromium']);
    await waitFor('the page to read as hidden', async () => ((await visibility()) === 'hidden' ? true : undefined), 20000);
    await send('Напиши, как вернёшься');
    await waitFor('the notification', () => (shown().length > 0 ? true : undefined), 20000);
    expect(shown().map((entry) => entry.body), 'only the message sent while hidden notifies').toEqual([
      expect.stringContaining('Напиши, как вернёшься'),
    ]);
    const [notification] = shown();
    expect(notification).toMatchObject({ summary: writer.displayName, actions: expect.arrayContaining(['default']) });
    expect(await tab.evaluate<string>('location.search')).not.toContain(conversation);

    // A click on the notification.
    const activated = spawnSync(
      'gdbus',
      [
        'call', '--session', '--dest', 'org.freedesktop.Notifications', '--object-path', '/app/ostrel/TestNotifications',
        '--method', 'app.ostrel.TestNotifications.Activate', String(notification?.id),
      ],
      { env, encoding: 'utf8', timeout: 10000 },
    );
    expect(activated.status, activated.stderr).toBe(0);
    await waitFor('the window to be shown again', async () => ((await visibility()) === 'visible' ? true : undefined), 20000);
    await waitFor('the conversation', async () => {
      const query = new URLSearchParams(await tab.evaluate<string>('location.search'));
      return query.get('channelId') === conversation && query.get('mode') === 'chat' ? true : undefined;
    });
    await waitFor('the message in the conversation', async () =>
      (await tab.evaluate<string>(`document.querySelector('[role="log"]')?.textContent ?? ''`)).includes('Напиши, как вернёшься')
        ? true
        : undefined,
    );
    expect(shown()).toHaveLength(1);
  });
});
