// The desktop host keeps the sign-in across a restart: the refresh cookie
// lives in the host's persistent profile and the next start restores from it.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { accountViaApi, expectRestoredOnReload } from '../browser/flows';
import { serviceBinary } from '../browser/harness';
import { hostBin, startDesktopRig, type DesktopRig } from './harness';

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
  let rig: DesktopRig;

  beforeAll(async () => {
    rig = await startDesktopRig();
  });

  afterAll(() => rig?.close());

  it('signs in, quits, starts again and is restored through the persisted cookie', async () => {
    const user = await accountViaApi(rig.service);
    let page = await rig.signIn(user, { oldEngine: true });
    expect(new URL(page.url()).pathname).toMatch(/^\/app\//);

    // The engine writes cookies to disk in batches, every half minute; quitting
    // (SIGTERM, as a session logout sends it) must write what is pending.
    await rig.quitHost();
    expect(refreshCookieOnDisk(rig.desktop.dir)).toBe(true);

    await rig.restartHost();
    page = await rig.connect();
    expect(page.url()).toMatch(/^ostrel:\/\/app\/login\//);
    await expectRestoredOnReload(page, user);

    // browser-only machinery stays off in the host
    expect(await page.evaluate(() => localStorage.getItem('ostrel-build-marker'))).toBeNull();
    expect(
      // the packaged scheme cannot hold workers at all: asking fails there
      await page.evaluate(async () => {
        if (!('serviceWorker' in navigator)) return 0;
        return navigator.serviceWorker.getRegistrations().then(
          (registrations) => registrations.length,
          () => 0,
        );
      }),
    ).toBe(0);
  });
});
