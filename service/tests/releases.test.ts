// The release endpoint over real HTTP, from a releases folder on disk: the
// newest newer release for the platform or 204, the package files with their
// length, and refusals of malformed versions.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { startService, type Service } from './harness';

const PACKAGE = 'Ostrel-Linux-x86_64.tar.gz';
let service: Service;
let releases: string;

/** A version folder with the given files (name -> contents). */
function release(version: string, files: Record<string, string | Buffer>) {
  const folder = path.join(releases, version);
  mkdirSync(folder, { recursive: true });
  for (const [name, contents] of Object.entries(files)) writeFileSync(path.join(folder, name), contents);
}

const signature = (version: string) => `untrusted comment: test\nRUQ${version}\ntrusted comment: v${version}\nAAAA\n`;
const signed = (version: string, notes = `Ostrel ${version}`) => ({
  [PACKAGE]: Buffer.from(`package ${version} `.repeat(1000)),
  [`${PACKAGE}.minisig`]: signature(version),
  'notes.md': notes,
});

beforeAll(async () => {
  releases = mkdtempSync(path.join(tmpdir(), 'ostrel-releases-'));
  release('0.0.9', signed('0.0.9'));
  release('0.1.1', signed('0.1.1', 'Исправления'));
  release('0.2.0-rc.1', signed('0.2.0-rc.1'));
  release('0.3.0', { [PACKAGE]: 'unsigned', 'notes.md': 'no signature yet' });
  release('0.4.0', { 'Ostrel-Linux-aarch64.tar.gz': 'arm', 'Ostrel-Linux-aarch64.tar.gz.minisig': signature('0.4.0') });
  release('latest', signed('9.9.9'));
  mkdirSync(path.join(releases, '1.0.0'));
  writeFileSync(path.join(releases, '2.0.0'), 'a file, not a folder');
  service = await startService({ args: ['--releases', releases] });
});
afterAll(async () => {
  await service?.stop();
  rmSync(releases, { recursive: true, force: true });
});

const latest = (target: string, arch: string, current: string) =>
  fetch(`${service.base}/v1/releases/velkan/${target}/${arch}/${current}`);

describe('the newest release', () => {
  it.each([
    ['linux', 'x86_64', '0.1.0', '0.2.0-rc.1'],
    ['linux', 'x86_64', '0.0.1', '0.2.0-rc.1'],
    ['linux', 'x86_64', '0.2.0-beta', '0.2.0-rc.1'],
    ['linux', 'aarch64', '0.1.0', '0.4.0'],
  ])('%s %s from %s is %s', async (target, arch, current, version) => {
    const answer = await latest(target, arch, current);
    expect(answer.status).toBe(200);
    const record = (await answer.json()) as Record<string, string>;
    expect(record.version).toBe(version);
    expect(record.notes).toBe(arch === 'x86_64' ? `Ostrel ${version}` : '');
    expect(record.pub_date).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    const file = arch === 'x86_64' ? PACKAGE : 'Ostrel-Linux-aarch64.tar.gz';
    expect(record.url).toBe(`${service.base}/v1/releases/files/${version}/${file}`);
    expect(Buffer.from(record.signature!, 'base64').toString()).toBe(signature(version));
  });

  it.each([
    ['the newest', 'linux', 'x86_64', '0.2.0-rc.1'],
    ['a newer one than any', 'linux', 'x86_64', '0.2.0'],
    ['an unknown target', 'windows', 'x86_64', '0.1.0'],
    ['an unknown architecture', 'linux', 'sparc', '0.1.0'],
    ['an architecture without packages', 'linux', 'x86', '0.1.0'],
  ])('from %s there is none: 204', async (_name, target, arch, current) => {
    const answer = await latest(target, arch, current);
    expect(answer.status).toBe(204);
    expect(await answer.text()).toBe('');
  });

  it.each(['0.1', 'v0.1.0', '01.0.0', '0.1.0-', 'latest', '%20'])('a malformed version %s: 400', async (current) => {
    const answer = await latest('linux', 'x86_64', current);
    expect(answer.status).toBe(400);
    expect(await answer.json()).toEqual({ message: expect.stringContaining('Invalid version'), code: 'INVALID_VERSION' });
  });

  it('sees a release as soon as its files are there', async () => {
    expect((await latest('linux', 'x86_64', '0.2.0')).status).toBe(204);
    release('0.2.1', signed('0.2.1'));
    const record = (await (await latest('linux', 'x86_64', '0.2.0')).json()) as { version: string };
    expect(record.version).toBe('0.2.1');
    rmSync(path.join(releases, '0.2.1'), { recursive: true });
  });
});

describe('the package files', () => {
  it('serves the package and its signature with their length', async () => {
    const answer = await fetch(`${service.base}/v1/releases/files/0.1.1/${PACKAGE}`);
    expect(answer.status).toBe(200);
    const bytes = Buffer.from(await answer.arrayBuffer());
    expect(bytes.equals(readFileSync(path.join(releases, '0.1.1', PACKAGE)))).toBe(true);
    expect(answer.headers.get('content-length')).toBe(String(bytes.length));
    expect(answer.headers.get('content-type')).toBe('application/gzip');
    const sig = await fetch(`${service.base}/v1/releases/files/0.1.1/${PACKAGE}.minisig`);
    expect(await sig.text()).toBe(signature('0.1.1'));
  });

  it.each([
    '/v1/releases/files/0.1.1/missing.tar.gz',
    '/v1/releases/files/0.1.1/..%2F..%2Fetc%2Fpasswd',
    '/v1/releases/files/..%2F0.1.1/' + PACKAGE,
    '/v1/releases/files/latest/' + PACKAGE,
    '/v1/releases/files/0.3.0/' + PACKAGE + '.minisig',
    '/v1/releases/nowhere',
  ])('answers 404 for %s', async (target) => {
    const answer = await fetch(service.base + target);
    expect(answer.status).toBe(404);
    expect(((await answer.json()) as { code: string }).code).toBe('NOT_FOUND');
  });

  it('answers only GET', async () => {
    const answer = await fetch(`${service.base}/v1/releases/velkan/linux/x86_64/0.1.0`, { method: 'POST' });
    expect(answer.status).toBe(405);
  });
});

describe('--releases', () => {
  it('is listed in the help', async () => {
    const { execFileSync } = await import('node:child_process');
    const { serviceBinary } = await import('./harness');
    expect(execFileSync(serviceBinary(), ['--help']).toString()).toContain('--releases DIR');
  });
});
