// The desktop host keeps the sign-in across a restart: the refresh cookie
// lives in the host's persistent profile and the next start restores from it.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { accountViaApi, expectRestoredOnReload, signIn } from '../browser/flows';
import {
  proxyRoutes,
  serviceBinary,
  startOriginProxy,
  startService,
  type OriginProxy,
  type RunningService,
} from '../browser/harness';
import { DesktopSession, hostBin, waitFor } from './harness';

/** The host, sending its traffic through the proxy that keeps the built-in service origins. */
class ProxiedDesktopSession extends DesktopSession {
  constructor(private readonly proxyPort: number) {
    super();
  }

  override env(): NodeJS.ProcessEnv {
    return {
      ...super.env(),
      QTWEBENGINE_CHROMIUM_FLAGS: `--proxy-server=http://127.0.0.1:${this.proxyPort} --proxy-bypass-list=<-loopback>`,
    };
  }
}

function findFile(dir: string, name: string): string | undefined {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isFile() && entry.name === name) return path;
    if (entry.isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    }
  }
  return undefined;
}

/** Whether the engine has written the refresh cookie to the profile on disk. */
function refreshCookieOnDisk(profileDir: string): boolean {
  const file = findFile(profileDir, 'Cookies');
  if (!file) return false;
  const result = spawnSync('sqlite3', ['-readonly', file, "select count(*) from cookies where name = 'ostrel_refresh'"], {
    encoding: 'utf8',
  });
  return result.status === 0 && Number(result.stdout.trim()) > 0;
}

const ready = existsSync(serviceBinary()) && existsSync(hostBin);

describe.skipIf(!ready)('desktop sign-in across a restart', () => {
  let service: RunningService;
  let proxy: OriginProxy;
  let desktop: ProxiedDesktopSession;
  let browser: Browser | undefined;

  beforeAll(async () => {
    service = await startService();
    proxy = await startOriginProxy(proxyRoutes(service));
    desktop = new ProxiedDesktopSession(proxy.port);
    await desktop.start();
  });

  afterAll(async () => {
    await browser?.close().catch(() => undefined);
    await desktop?.stop();
    await proxy?.close();
    await service?.stop();
  });

  it('signs in, quits, starts again and is restored through the persisted cookie', async () => {
    const user = await accountViaApi(service);
    let connection = await desktop.connect();
    browser = connection.browser;
    expect(connection.page.url()).toMatch(/^ostrel:\/\/app\/login\//);
    await signIn(connection.page, service, user, undefined, { oldEngine: true });
    expect(new URL(connection.page.url()).pathname).toMatch(/^\/app\//);

    // The engine writes cookies to disk in batches, every half minute; quitting
    // (SIGTERM, as a session logout sends it) must write what is pending.
    await browser.close().catch(() => undefined);
    for (const pid of desktop.hostProcesses()) process.kill(pid, 'SIGTERM');
    await waitFor('the host to end', () => (desktop.hostProcesses().length === 0 ? true : undefined), 30000);
    expect(refreshCookieOnDisk(desktop.dir)).toBe(true);

    desktop.host = desktop.spawnHost();
    await desktop.waitForPage();
    connection = await desktop.connect();
    browser = connection.browser;
    expect(connection.page.url()).toMatch(/^ostrel:\/\/app\/login\//);
    await expectRestoredOnReload(connection.page, user);

    // browser-only machinery stays off in the host
    expect(await connection.page.evaluate(() => localStorage.getItem('ostrel-build-marker'))).toBeNull();
    expect(
      // the packaged scheme cannot hold workers at all: asking fails there
      await connection.page.evaluate(async () => {
        if (!('serviceWorker' in navigator)) return 0;
        return navigator.serviceWorker.getRegistrations().then(
          (registrations) => registrations.length,
          () => 0,
        );
      }),
    ).toBe(0);
  });
});
