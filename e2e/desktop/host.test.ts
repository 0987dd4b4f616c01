// The real desktop host under a private X display and session bus, driven
// over the engine's DevTools protocol.
import { spawn } from 'node:child_process';
import { chownSync, existsSync, mkdirSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { userInfo } from 'node:os';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { DesktopSession, fakeNotificationsBin, hostBin, inlineScripts, packagedPages, waitFor, watchNotifications } from './harness.ts';

const session = new DesktopSession();
let browser: Browser;
let page: Page;

async function open(path: string): Promise<void> {
  await page.goto(`ostrel://app${path}`, { waitUntil: 'load' });
}

/** Calls the bridge in the page: ['ok', result] or ['rejected', typeof reason, reason]. */
function invoke(cmd: string, args?: object): Promise<unknown[]> {
  return page.evaluate(
    async ([cmd, args]) => {
      const host = (window as unknown as { __OSTREL_HOST__: { invoke(c: string, a?: object): Promise<unknown> } }).__OSTREL_HOST__;
      try {
        return ['ok', await host.invoke(cmd as string, args as object | undefined)];
      } catch (reason) {
        return ['rejected', typeof reason, reason];
      }
    },
    [cmd, args] as const,
  );
}

beforeAll(async () => {
  await session.start();
  ({ browser, page } = await session.connect());
  // Records every policy violation of each document from its very start.
  await page.addInitScript(() => {
    const w = window as unknown as { __violations: string[] };
    w.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => w.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
});

afterAll(async () => {
  await browser?.close().catch(() => undefined);
  await session.stop();
});

describe('desktop host', () => {
  it('opens one window "Ostrel" of 1440x900 on the sign-in page', async () => {
    expect(await session.waitForPage()).toBe('ostrel://app/login/index.html');
    const windows = await waitFor('the window', () => {
      const found = session.windows('Ostrel');
      return found.length ? found : undefined;
    });
    expect(windows).toEqual(['1440x900']);
    expect(await page.evaluate(() => [document.characterSet, window.isSecureContext, location.origin])).toEqual([
      'UTF-8',
      true,
      'ostrel://app',
    ]);
  });

  it('runs every inline script of every page under the page policy', async () => {
    const pages = packagedPages();
    expect(pages.length).toBeGreaterThan(0);
    for (const { key, html } of pages) {
      await open(key);
      const seen = await page.evaluate(() => {
        const w = window as unknown as { __violations: string[]; __ostrelFirstScript?: number };
        const first = document.head.firstElementChild;
        return {
          violations: w.__violations,
          firstScript: w.__ostrelFirstScript,
          metaFirst: first?.getAttribute('http-equiv') === 'Content-Security-Policy',
          policy: first?.getAttribute('content') ?? '',
          styleNonces: [...document.querySelectorAll('style[nonce]')].map((s) => (s as HTMLStyleElement).nonce),
          bridge: typeof (window as unknown as { __OSTREL_HOST__?: unknown }).__OSTREL_HOST__,
        };
      });
      expect(seen.violations, key).toEqual([]);
      expect(seen.metaFirst, key).toBe(true);
      expect(seen.bridge, key).toBe('object');
      const styleSrc = seen.policy.split('; ').find((d) => d.startsWith('style-src'));
      expect(styleSrc, key).toBe("style-src 'self' 'unsafe-inline'");
      if (/__ostrelFirstScript/.test(inlineScripts(html).join('\n'))) {
        expect(typeof seen.firstScript, key).toBe('number');
      }
      // Style elements carrying the placeholder get this run's nonce (the one script-src names).
      for (const nonce of seen.styleNonces) {
        expect(seen.policy, key).toContain(`'nonce-${nonce}'`);
      }
    }
  });

  it('blocks an inline script that differs by one character from the packaged one', async () => {
    await open('/login/index.html');
    const packaged = inlineScripts(packagedPages().find((p) => p.key === '/login/index.html')?.html ?? '')[0];
    expect(packaged).toBeTruthy();
    const outcome = await page.evaluate(async (text) => {
      const w = window as unknown as { __violations: string[]; __ran?: string[] };
      const run = (source: string) => {
        const script = document.createElement('script');
        script.textContent = source;
        document.head.append(script);
      };
      w.__violations.length = 0;
      // The packaged text runs again; a copy with one character more does not.
      run(text);
      const sameRan = w.__violations.length === 0;
      run(text + ' ');
      // Violations are reported a little later; the refused copy's comes after
      // any of the first run's, and the pause after it catches a late one.
      for (const deadline = Date.now() + 20000; w.__violations.length === 0 && Date.now() < deadline; ) {
        await new Promise((done) => setTimeout(done, 20));
      }
      await new Promise((done) => setTimeout(done, 200));
      return { sameRan, violations: [...w.__violations] };
    }, packaged as string);
    expect(outcome.sameRan).toBe(true);
    expect(outcome.violations).toEqual(['script-src-elem inline']);
  });

  it('loads images and connections only from the listed origins', async () => {
    await open('/login/index.html');
    const outcome = await page.evaluate(async () => {
      const w = window as unknown as { __violations: string[] };
      w.__violations.length = 0;
      const load = (src: string) =>
        new Promise<string>((done) => {
          const img = new Image();
          img.onload = () => done('loaded');
          img.onerror = () => done('failed');
          img.src = src;
        });
      const pixel = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
      const fromData = await load(pixel);
      const foreign = await load('http://127.0.0.1:9/picture.png');
      const xhr = new XMLHttpRequest();
      xhr.open('GET', 'http://127.0.0.1:9/v1/me');
      const connect = await new Promise<string>((done) => {
        xhr.onerror = () => done('failed');
        xhr.onload = () => done('loaded');
        try {
          xhr.send();
        } catch {
          done('failed');
        }
      });
      // both refusals are reported a little later
      for (const deadline = Date.now() + 20000; w.__violations.length < 2 && Date.now() < deadline; ) {
        await new Promise((done) => setTimeout(done, 20));
      }
      await new Promise((done) => setTimeout(done, 100)); // for anything further
      return { fromData, foreign, connect, violations: [...w.__violations].sort() };
    });
    expect(outcome).toEqual({
      fromData: 'loaded',
      foreign: 'failed',
      connect: 'failed',
      violations: ['connect-src http://127.0.0.1:9/v1/me', 'img-src http://127.0.0.1:9/picture.png'],
    });
  });

  it('serves the fallback chain for missing paths and query strings', async () => {
    await open('/login/index.html');
    const bodies = await page.evaluate(() => {
      const get = (path: string) => {
        const xhr = new XMLHttpRequest();
        xhr.open('GET', path, false);
        xhr.send();
        return xhr.responseText;
      };
      const same = (a: string, b: string) => get(a) === get(b);
      return {
        appNoSlash: same('/app', '/app/index.html'),
        appSlash: same('/app/', '/app/index.html'),
        query: same('/app/?channelId=1&mode=text', '/app/index.html'),
        unknown: same('/no-such-page', '/index.html'),
        unknownSlash: same('/no-such-page/', '/index.html'),
        malformed: same('/%E0%A4%A', '/index.html'),
      };
    });
    expect(bodies).toEqual({
      appNoSlash: true,
      appSlash: true,
      query: true,
      unknown: true,
      unknownSlash: true,
      malformed: true,
    });
  });

  it('keeps addresses other than the packaged pages out of the window', async () => {
    await open('/login/index.html');
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Page.enable');
    // the frame stops loading once the navigation is decided: refused, or done
    const decided = new Promise<void>((done) => cdp.once('Page.frameStoppedLoading', () => done()));
    await page.evaluate(() => {
      location.href = 'http://127.0.0.1:9/elsewhere';
    });
    await decided;
    await cdp.detach();
    expect(page.url()).toBe('ostrel://app/login/index.html');
    expect(await page.evaluate(() => typeof window.__OSTREL_HOST__)).toBe('object');
  });

  it('refuses commands that are not granted, with the error as text', async () => {
    await open('/login/index.html');
    const exit = await invoke('plugin:process|exit');
    expect(exit).toEqual(['rejected', 'string', 'command "plugin:process|exit" is not allowed on window "main"']);
    // Granted on the main window; no release is offered here, so the check finds none.
    expect(await invoke('plugin:updater|check')).toEqual(['ok', null]);
    expect(await invoke('plugin:notification|is_permission_granted')).toEqual(['ok', true]);
    expect(await invoke('plugin:notification|request_permission')).toEqual(['ok', 'granted']);
    const frozen = await page.evaluate(() => {
      const w = window as unknown as { __OSTREL_HOST__: object; QWebChannel?: unknown };
      return [Object.isFrozen(w.__OSTREL_HOST__), Object.keys(w.__OSTREL_HOST__), typeof w.QWebChannel];
    });
    expect(frozen).toEqual([true, ['invoke', 'Channel'], 'undefined']);
    // A channel inside the arguments travels as a reference; its receiver stays in the page.
    const channel = await page.evaluate(async () => {
      const host = (window as unknown as { __OSTREL_HOST__: { invoke(c: string, a?: object): Promise<unknown>; Channel: new (f?: (m: unknown) => void) => { onmessage: unknown } } }).__OSTREL_HOST__;
      const receiver = () => undefined;
      const made = new host.Channel(receiver);
      const answer = await host.invoke('plugin:resources|close', { rid: 4242, onEvent: made }).catch((e: unknown) => e);
      return [made.onmessage === receiver, answer];
    });
    expect(channel).toEqual([true, 'resource id 4242 not found']);
  });

  it('fails a notification when no notification server is on the session bus', async () => {
    const monitor = session.spawnHelper('dbus-monitor', ['--address', session.busAddress, "interface='org.freedesktop.Notifications'"]);
    let seen = '';
    monitor.stdout?.setEncoding('utf8');
    monitor.stdout?.on('data', (chunk: string) => (seen += chunk));
    // The monitor prints the bus's greeting once it listens.
    await waitFor('the bus monitor', () => (seen.length > 0 ? true : undefined), 20000);
    await open('/login/index.html');
    // No notification server runs on this bus: the call reaches the bus and fails with a text.
    const answer = await invoke('plugin:notification|notify', { options: { title: 'Новое сообщение', body: '' } });
    expect(answer).toEqual(['rejected', 'string', expect.stringContaining('notification not shown')]);
    await waitFor('the Notify call on the bus', () => (seen.includes('member=Notify') && seen.includes('app.ostrel.desktop') ? true : undefined), 10000);
    expect(seen).toContain('string "Ostrel"');
    expect(seen).toContain('string "Новое сообщение"');
    expect(seen).toContain('string "desktop-entry"');
  });

  it.skipIf(!fakeNotificationsBin)('shows a notification through a notification server, an empty body included, markup as text', async () => {
    // This server reads bodies as markup, as desktop notification servers do.
    const shown = await watchNotifications(session.spawnHelper(fakeNotificationsBin, ['--body-markup']));
    await open('/login/index.html');
    expect(await invoke('plugin:notification|notify', { options: { title: 'Звонок', body: '' } })).toEqual(['ok', null]);
    expect(await invoke('plugin:notification|notify', { options: { title: 'Сообщение', body: 'Привет' } })).toEqual(['ok', null]);
    // Another user's message text is shown as written, never read as markup.
    const hostile = `<a href="https://example.org">ссылка</a> & <b>жирный</b> it's`;
    expect(await invoke('plugin:notification|notify', { options: { title: 'Сообщение', body: hostile } })).toEqual(['ok', null]);
    expect(shown()).toEqual([
      { id: 1, appName: 'Ostrel', summary: 'Звонок', body: '', actions: [], desktopEntry: 'app.ostrel.desktop' },
      { id: 2, appName: 'Ostrel', summary: 'Сообщение', body: 'Привет', actions: [], desktopEntry: 'app.ostrel.desktop' },
      {
        id: 3,
        appName: 'Ostrel',
        summary: 'Сообщение',
        body: '&lt;a href=&quot;https://example.org&quot;&gt;ссылка&lt;/a&gt; &amp; &lt;b&gt;жирный&lt;/b&gt; it&#39;s',
        actions: [],
        desktopEntry: 'app.ostrel.desktop',
      },
    ]);
  });

  it('hands a second start over to the running instance', async () => {
    await open('/login/index.html');
    const [first] = session.hostProcesses();
    expect(first).toBeDefined();
    const second = spawn(hostBin, ['--second'], { env: session.env(), stdio: 'ignore' });
    const status = await new Promise<number | null>((done) => second.once('exit', (code) => done(code)));
    expect(status).toBe(0);
    expect(session.hostProcesses()).toEqual([first]);
    // The running instance answers a call on the same loop that took the hand-over,
    // so by the answer it has done what it does with a second start.
    expect(await invoke('plugin:notification|is_permission_granted')).toEqual(['ok', true]);
    expect(session.windows('Ostrel')).toHaveLength(1);
  });

  it('stops with "error while running Ostrel" and status 101 when it cannot run', async () => {
    const blocked = join(session.dir, 'not-a-directory');
    const runtime = join(session.dir, 'run-failing');
    writeFileSync(blocked, '');
    mkdirSync(runtime, { mode: 0o700 });
    // A data location that cannot hold the profile; its own runtime directory, so it does not hand over.
    const failing = spawn(hostBin, [], {
      env: { ...session.env(), XDG_DATA_HOME: blocked, XDG_RUNTIME_DIR: runtime },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    failing.stderr?.setEncoding('utf8');
    failing.stderr?.on('data', (chunk: string) => (stderr += chunk));
    const status = await new Promise<number | null>((done) => failing.once('exit', (code) => done(code)));
    expect(status).toBe(101);
    expect(stderr).toContain('error while running Ostrel: no data directory for the profile');
  });

  it('stops with its own error and status 101 when there is no display', async () => {
    const cases: { name: string; display: string | undefined }[] = [
      { name: 'DISPLAY unset', display: undefined },
      { name: 'a display nobody serves', display: ':59999' },
    ];
    for (const { name, display } of cases) {
      const env: NodeJS.ProcessEnv = { ...session.env(), XDG_RUNTIME_DIR: join(session.dir, 'run-no-display') };
      mkdirSync(env.XDG_RUNTIME_DIR as string, { recursive: true, mode: 0o700 });
      delete env.QTWEBENGINE_REMOTE_DEBUGGING;
      if (display === undefined) delete env.DISPLAY;
      else env.DISPLAY = display;
      const started = spawn(hostBin, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      started.stderr?.setEncoding('utf8');
      started.stderr?.on('data', (chunk: string) => (stderr += chunk));
      const [status, signal] = await new Promise<[number | null, string | null]>((done) => started.once('exit', (code, sig) => done([code, sig])));
      expect([status, signal], name).toEqual([101, null]);
      expect(stderr, name).toMatch(/^error while running Ostrel: .*display/m);
      expect(stderr, name).not.toContain('platform plugin');
    }
  });

  it('keeps the hand-over private to the user when there is no runtime directory', async () => {
    const tmp = join(session.dir, 'tmp');
    mkdirSync(tmp, { recursive: true });
    const uid = process.getuid?.() ?? 0;
    const asRoot = uid === 0;
    // Another account made the per-user runtime directory Qt would fall back
    // to, and listens at the shared name used when that directory is refused;
    // it takes a hand-over as a running instance would.
    const foreignRuntime = join(tmp, `runtime-${userInfo().username}`);
    mkdirSync(foreignRuntime, { mode: 0o700 });
    if (asRoot) chownSync(foreignRuntime, 65534, 65534);
    let plantedConnections = 0;
    const planted = createServer((socket) => {
      plantedConnections += 1;
      socket.once('data', () => socket.end('ok\n'));
    });
    await new Promise<void>((done) => planted.listen(join(tmp, `app.ostrel.desktop-${uid}`), done));
    const env: NodeJS.ProcessEnv = { ...session.env(), TMPDIR: tmp };
    delete env.XDG_RUNTIME_DIR;
    delete env.QTWEBENGINE_REMOTE_DEBUGGING;
    const privateDir = join(tmp, `ostrel-${uid}`);
    const first = spawn(hostBin, [], { env, stdio: 'ignore' });
    const firstEnded = new Promise<string>((done) => first.once('exit', (code) => done(`ended with ${code}`)));
    try {
      const outcome = await Promise.race([
        firstEnded,
        waitFor('the private socket', () => (existsSync(join(privateDir, 'app.ostrel.desktop')) ? 'running' : undefined)),
      ]);
      expect(outcome).toBe('running');
      expect(plantedConnections).toBe(0);
      expect(statSync(privateDir).mode & 0o777).toBe(0o700);
      // A second start of the same user still finds it.
      const second = spawn(hostBin, ['--second'], { env, stdio: 'ignore' });
      expect(await new Promise<number | null>((done) => second.once('exit', (code) => done(code)))).toBe(0);
      expect(first.exitCode).toBe(null);
      expect(plantedConnections).toBe(0);
    } finally {
      first.kill('SIGTERM');
      await firstEnded;
      await new Promise((done) => planted.close(done));
    }

    // A per-user directory that another account made is refused with a clear error.
    if (!asRoot) return;
    const otherTmp = join(session.dir, 'tmp-foreign');
    mkdirSync(join(otherTmp, `ostrel-${uid}`), { recursive: true, mode: 0o700 });
    chownSync(join(otherTmp, `ostrel-${uid}`), 65534, 65534);
    const refused = spawn(hostBin, [], { env: { ...env, TMPDIR: otherTmp }, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    refused.stderr?.setEncoding('utf8');
    refused.stderr?.on('data', (chunk: string) => (stderr += chunk));
    expect(await new Promise<number | null>((done) => refused.once('exit', (code) => done(code)))).toBe(101);
    expect(stderr).toContain('error while running Ostrel: single instance:');
    expect(stderr).toContain('belongs to user 65534');
  });

  it('restarts the executable, leaving in-flight calls unanswered', async () => {
    const [before] = session.hostProcesses();
    await open('/login/index.html');
    // Both calls are sent together; the restart ends the page before any answer.
    void page
      .evaluate(() => {
        const host = (window as unknown as { __OSTREL_HOST__: { invoke(c: string, a?: object): Promise<unknown> } }).__OSTREL_HOST__;
        void host.invoke('plugin:notification|notify', { options: { title: 'в полёте', body: '' } });
        void host.invoke('plugin:process|restart');
      })
      .catch(() => undefined);
    const after = await waitFor('a new host process', () => {
      const pids = session.hostProcesses();
      return pids.length === 1 && pids[0] !== before ? pids[0] : undefined;
    });
    expect(after).not.toBe(before);
    expect(await session.waitForPage()).toBe('ostrel://app/login/index.html');
  });
});
