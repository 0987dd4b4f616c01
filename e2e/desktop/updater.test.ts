// Desktop updates in the real host under Xvfb: the host runs from a per-user
// install tree in a temporary directory, the service offers releases from a
// temporary releases folder signed with the test keys, and the banner checks,
// refuses, installs and restarts. In a browser the banner never checks.
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { serviceBinary, startBrowserRig, webUrl } from '../browser/harness';
import { hostBin, repoRoot, startDesktopRig, waitFor, type DesktopRig } from './harness';

const fixtures = join(repoRoot, 'host/tests/fixtures/updater');
const running = (JSON.parse(readFileSync(join(repoRoot, 'config/development.json'), 'utf8')) as { version: string }).version;
const next = '0.1.1';
const packageName = `Ostrel-Linux-${execFileSync('uname', ['-m']).toString().trim()}.tar.gz`;
const ready = existsSync(serviceBinary()) && existsSync(hostBin);

const BANNER = '.desktop-updater';
const isCheck = (url: string) => new URL(url).pathname.startsWith('/v1/releases/velkan/');

let work: string;
let releases: string;
let installRoot: string;

/**
 * A per-user install of the built host as the tarball's install script lays
 * it out: versions/<version>/bin/ostrel and the `current` link.
 */
function installRunningVersion(root: string): string {
  const bin = join(root, 'versions', running, 'bin');
  mkdirSync(bin, { recursive: true });
  copyFileSync(hostBin, join(bin, 'ostrel'));
  chmodSync(join(bin, 'ostrel'), 0o755);
  symlinkSync(join('versions', running), join(root, 'current'));
  return join(root, 'current', 'bin', 'ostrel');
}

/**
 * Publishes `version` in the releases folder, signed with `key`. The package
 * is as small as the installer allows: its program only records that it was
 * started, and as which version, beside itself.
 */
function publish(version: string, key: 'test' | 'other'): void {
  const folder = join(releases, version);
  rmSync(folder, { recursive: true, force: true });
  const staging = mkdtempSync(join(work, 'package-'));
  const bin = join(staging, `ostrel-${version}`, 'bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'ostrel'), `#!/bin/sh\nprintf '%s\\n' '${version}' > "$(dirname "$0")/../started"\n`, { mode: 0o755 });
  mkdirSync(folder, { recursive: true });
  const file = join(folder, packageName);
  execFileSync('tar', ['-czf', file, '-C', staging, `ostrel-${version}`]);
  execFileSync('minisign', ['-S', '-s', join(fixtures, `${key}.key`), '-m', file, '-t', `test release ${version}`], { stdio: 'ignore' });
  writeFileSync(join(folder, 'notes.md'), `Ostrel ${version}\n`);
  rmSync(staging, { recursive: true, force: true });
}

function currentVersion(): string {
  return readlinkSync(join(installRoot, 'current'));
}

describe.skipIf(!ready)('desktop updates in the host', () => {
  let rig: DesktopRig;
  let page: Page;

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'ostrel-updater-'));
    releases = join(work, 'releases');
    installRoot = join(work, 'install');
    mkdirSync(releases);
    const installed = installRunningVersion(installRoot);
    rig = await startDesktopRig({ serviceArgs: ['--releases', releases], hostBin: installed });
    page = await rig.connect();
  }, 120000);

  afterAll(async () => {
    await rig?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const checks = () => rig.proxy.answered.filter((request) => isCheck(request.url));

  /** Loads the page again and waits until the proxy has answered the new document's check. */
  async function reloadAndWaitForCheck(): Promise<{ url: string; status: number }> {
    const before = checks().length;
    await page.reload({ waitUntil: 'load' });
    return waitFor('the update check', () => checks()[before]);
  }

  /**
   * Waits until the page holds the answer to its own check: a check made
   * through the bridge after the proxy answered the banner's comes back
   * after it.
   */
  async function settleCheck(): Promise<void> {
    await page.evaluate(async () => {
      const host = (window as unknown as { __OSTREL_HOST__?: { invoke(cmd: string): Promise<unknown> } }).__OSTREL_HOST__;
      await host?.invoke('plugin:updater|check');
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    });
  }

  it('shows nothing when the service has no newer release (204), nor for the same version', async () => {
    const first = await waitFor('the first update check', () => checks()[0]);
    expect(first.url).toMatch(new RegExp(`/v1/releases/velkan/linux/[a-z0-9_]+/${running.replaceAll('.', '\\.')}$`));
    expect(first.status).toBe(204);
    await settleCheck();
    expect(await page.locator(BANNER).count()).toBe(0);

    publish(running, 'test');
    expect((await reloadAndWaitForCheck()).status).toBe(204);
    await settleCheck();
    expect(await page.locator(BANNER).count()).toBe(0);
  });

  it('offers a newer release and hides it with "Позже" until the page loads again', async () => {
    publish(next, 'other');
    expect((await reloadAndWaitForCheck()).status).toBe(200);
    const banner = page.locator(BANNER);
    await banner.getByText(`Ostrel ${next} готов`, { exact: true }).waitFor();
    await banner.getByRole('button', { name: 'Отложить обновление' }).click();
    await banner.waitFor({ state: 'detached' });

    await reloadAndWaitForCheck();
    await banner.getByText(`Ostrel ${next} готов`, { exact: true }).waitFor();
  });

  it('refuses a release signed by another key and keeps the running version', async () => {
    const banner = page.locator(BANNER);
    await banner.getByRole('button', { name: 'Установить и перезапустить' }).click();
    expect(await banner.getByRole('alert').textContent()).toBe('Обновление не установлено');
    expect(rig.proxy.answered.some((request) => request.url.endsWith(`/${next}/${packageName}`))).toBe(true);
    expect(currentVersion()).toBe(join('versions', running));
    expect(existsSync(join(installRoot, 'versions', next))).toBe(false);
    // the program keeps working: the same host still serves a new document
    expect(rig.desktop.hostProcesses()).toHaveLength(1);
    await reloadAndWaitForCheck();
    await banner.getByRole('button', { name: 'Установить и перезапустить' }).waitFor();
  });

  it('downloads, verifies, switches and restarts into a release signed with the test key', async () => {
    publish(next, 'test');
    await reloadAndWaitForCheck();
    const banner = page.locator(BANNER);
    await banner.getByRole('button', { name: 'Установить и перезапустить' }).click();
    const started = join(installRoot, 'versions', next, 'started');
    await waitFor('the new version to start', () => (existsSync(started) ? true : undefined));
    expect(readFileSync(started, 'utf8').trim()).toBe(next);
    expect(currentVersion()).toBe(join('versions', next));
    // the old version is kept beside the new one, and its process has ended
    expect(existsSync(join(installRoot, 'versions', running, 'bin', 'ostrel'))).toBe(true);
    await waitFor('the old host to end', () => (rig.desktop.hostProcesses().length === 0 ? true : undefined));
  });
});

describe.skipIf(!ready)('desktop updates in a browser', () => {
  it('never sends a check', async () => {
    const rig = await startBrowserRig();
    try {
      const page = await rig.newPage();
      const requested: string[] = [];
      page.on('request', (request) => requested.push(request.url()));
      await page.goto(webUrl('/login/'), { waitUntil: 'load' });
      await page.getByLabel('Логин или email', { exact: true }).waitFor();
      // the page's effects have run once it has drawn twice more
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      expect(requested.length).toBeGreaterThan(0);
      expect(requested.filter(isCheck)).toEqual([]);
      expect(rig.proxy.answered.filter((request) => isCheck(request.url))).toEqual([]);
      expect(await page.locator(BANNER).count()).toBe(0);
    } finally {
      await rig.close();
    }
  }, 120000);
});
