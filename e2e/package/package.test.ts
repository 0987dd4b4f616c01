// `make package` from the already built host (build/): the per-user tarball
// and its install script, the .deb with its dependencies and lintian's
// verdict, and the minisign signatures made with the test key.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, lstatSync, mkdtempSync, readFileSync, readlinkSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const repoRoot = resolve(import.meta.dirname, '..', '..');
const fixtures = join(repoRoot, 'host/tests/fixtures/updater');
const version = (JSON.parse(readFileSync(join(repoRoot, 'config/development.json'), 'utf8')) as { version: string }).version;
const appId = 'app.ostrel.desktop';
const arch = execFileSync('uname', ['-m']).toString().trim();
const tarball = `Ostrel-Linux-${arch}.tar.gz`;
const deb = `ostrel_${version}_${execFileSync('dpkg', ['--print-architecture']).toString().trim()}.deb`;

let work: string;
let dist: string;

function run(command: string, args: string[], env: Record<string, string> = {}) {
  const result = spawnSync(command, args, { cwd: repoRoot, env: { ...process.env, ...env }, encoding: 'utf8' });
  return { status: result.status, output: `${result.stdout ?? ''}${result.stderr ?? ''}` };
}

beforeAll(() => {
  work = mkdtempSync(join(tmpdir(), 'ostrel-package-'));
  dist = join(work, 'dist');
  const made = run('scripts/package.sh', [], {
    OSTREL_PACKAGE_BUILD: process.env.OSTREL_PACKAGE_BUILD ?? 'build',
    OSTREL_DIST: dist,
    OSTREL_SIGNING_KEY: join(fixtures, 'test.key'),
  });
  expect(made.status, made.output).toBe(0);
}, 600000);
afterAll(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

describe('the per-user tarball', () => {
  it('holds the program, its desktop entry, icons and the install script', () => {
    const listing = execFileSync('tar', ['-tzf', join(dist, tarball)]).toString().split('\n');
    const top = `ostrel-${version}/`;
    for (const path of [
      'bin/ostrel',
      'install.sh',
      `share/applications/${appId}.desktop`,
      'share/man/man1/ostrel.1.gz',
      `share/icons/hicolor/scalable/apps/${appId}.svg`,
      ...[16, 24, 32, 48, 64, 128, 256, 512].map((size) => `share/icons/hicolor/${size}x${size}/apps/${appId}.png`),
    ]) {
      expect(listing, path).toContain(top + path);
    }
    expect(listing.every((path) => path === '' || path.startsWith(top))).toBe(true);
  });

  it('installs for the user beside earlier versions, registers the desktop entry and uninstalls', () => {
    const unpacked = join(work, 'unpacked');
    execFileSync('mkdir', ['-p', unpacked]);
    execFileSync('tar', ['-xzf', join(dist, tarball), '-C', unpacked]);
    const home = join(work, 'home');
    const env = { HOME: home, XDG_DATA_HOME: '', OSTREL_INSTALL_AS_ROOT: '1' };
    const script = join(unpacked, `ostrel-${version}`, 'install.sh');
    for (let round = 0; round < 2; round++) {
      const installed = run('sh', [script], env);
      expect(installed.status, installed.output).toBe(0);
    }
    const root = join(home, '.local/share/ostrel');
    expect(readlinkSync(join(root, 'current'))).toBe(`versions/${version}`);
    expect(realpathSync(join(home, '.local/bin/ostrel'))).toBe(realpathSync(join(root, 'versions', version, 'bin/ostrel')));
    const entry = join(home, '.local/share/applications', `${appId}.desktop`);
    expect(readFileSync(entry, 'utf8')).toContain(`Exec="${join(home, '.local/bin/ostrel')}"`);
    const validated = run('desktop-file-validate', [entry]);
    expect(validated.status, validated.output).toBe(0);
    expect(existsSync(join(home, `.local/share/icons/hicolor/256x256/apps/${appId}.png`))).toBe(true);

    const removed = run('sh', [script, '--uninstall'], env);
    expect(removed.status, removed.output).toBe(0);
    expect(existsSync(entry)).toBe(false);
    expect(() => lstatSync(join(home, '.local/bin/ostrel'))).toThrow();
  });

  it('refuses to install as root without being asked', () => {
    if (process.getuid?.() !== 0) return;
    const unpacked = join(work, 'unpacked', `ostrel-${version}`);
    const refused = run('sh', [join(unpacked, 'install.sh')], { HOME: join(work, 'root-home') });
    expect(refused.status).not.toBe(0);
    expect(refused.output).toContain('installs for one user');
  });
});

describe('the .deb', () => {
  it('depends on the Qt web engine and its helper process, and lists the program, entry and icons', () => {
    const depends = execFileSync('dpkg-deb', ['-f', join(dist, deb), 'Depends']).toString();
    for (const dependency of ['libqt6webenginecore6 ', 'libqt6webenginecore6-bin', 'libqt6core6', 'libsodium23', 'libbrotli']) {
      expect(depends).toContain(dependency);
    }
    const contents = execFileSync('dpkg-deb', ['-c', join(dist, deb)]).toString();
    for (const path of [
      './usr/bin/ostrel',
      `./usr/share/applications/${appId}.desktop`,
      `./usr/share/icons/hicolor/48x48/apps/${appId}.png`,
      './usr/share/doc/ostrel/copyright',
      './usr/share/doc/ostrel/changelog.gz',
    ]) {
      expect(contents).toContain(path);
    }
    expect(contents).toMatch(/-rwxr-xr-x root\/root .* \.\/usr\/bin\/ostrel/);
  });

  it('has no lintian errors', () => {
    const checked = run('lintian', ['--fail-on', 'error', '--tag-display-limit', '0', join(dist, deb)]);
    expect(checked.status, checked.output).toBe(0);
  }, 300000);
});

describe('signatures', () => {
  it.each([tarball, deb])('%s is signed with the given key', (file) => {
    const verified = run('minisign', ['-V', '-p', join(fixtures, 'test.pub'), '-m', join(dist, file)]);
    expect(verified.status, verified.output).toBe(0);
    expect(verified.output).toContain(`file:${file} version:${version}`);
  });

  it('stays unsigned without a key', () => {
    const unsigned = join(work, 'unsigned');
    const made = run('scripts/package.sh', [], { OSTREL_PACKAGE_BUILD: process.env.OSTREL_PACKAGE_BUILD ?? 'build', OSTREL_DIST: unsigned, OSTREL_SIGNING_KEY: '' });
    expect(made.status, made.output).toBe(0);
    expect(existsSync(join(unsigned, tarball))).toBe(true);
    expect(existsSync(join(unsigned, `${tarball}.minisig`))).toBe(false);
  }, 600000);
});
