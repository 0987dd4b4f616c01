// The desktop packages under /downloads/ on the web listener, over real HTTP:
// the files of the packages directory as attachments with their types and
// lengths, and the refusal of every spelling that would reach past it.
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { portOf, startService, type Service } from './harness';

const SECRET = 'SECRET-OUTSIDE-THE-PACKAGES';
const PACKAGE = Buffer.from('!<arch>\ndebian-binary fake package bytes\n');

let root: string;
let service: Service;
let webPort: number;

interface RawAnswer {
  status: number;
  headers: Record<string, string | string[] | undefined>;
  body: Buffer;
}

/** Sends the target exactly as written: fetch() would tidy dots and escapes away. */
function raw(target: string, method = 'GET'): Promise<RawAnswer> {
  return new Promise((resolve, reject) => {
    const sent = request({ host: '127.0.0.1', port: webPort, path: target, method }, (response) => {
      const chunks: Buffer[] = [];
      response.on('data', (chunk: Buffer) => chunks.push(chunk));
      response.on('end', () =>
        resolve({ status: response.statusCode!, headers: response.headers, body: Buffer.concat(chunks) }),
      );
    });
    sent.on('error', reject);
    sent.end();
  });
}

beforeAll(async () => {
  root = mkdtempSync(path.join(tmpdir(), 'ostrel-downloads-'));
  const dist = path.join(root, 'dist');
  const web = path.join(root, 'web');
  mkdirSync(path.join(dist, 'inner'), { recursive: true });
  mkdirSync(web);
  writeFileSync(path.join(web, 'index.html'), '<!doctype html><title>Ostrel</title>');
  writeFileSync(path.join(root, 'secret.txt'), SECRET);
  writeFileSync(path.join(web, 'secret.txt'), SECRET);
  writeFileSync(path.join(dist, 'ostrel_0.1.0_amd64.deb'), PACKAGE);
  writeFileSync(path.join(dist, 'ostrel_0.1.0_amd64.deb.minisig'), 'untrusted comment: signature\n');
  writeFileSync(path.join(dist, 'Ostrel-Linux-x86_64.tar.gz'), Buffer.from([0x1f, 0x8b, 8, 0]));
  writeFileSync(path.join(dist, '.hidden'), SECRET);
  writeFileSync(path.join(dist, 'inner', 'nested.txt'), SECRET);
  symlinkSync(path.join(root, 'secret.txt'), path.join(dist, 'link-out.deb'));
  service = await startService({ args: ['--web', web, '--downloads', dist] });
  const listening = service.logs.find((line) => line.event === 'listening')!;
  webPort = portOf(listening.web)!;
});

afterAll(async () => {
  await service?.stop();
  rmSync(root, { recursive: true, force: true });
});

describe('/downloads/', () => {
  it.each([
    ['ostrel_0.1.0_amd64.deb', 'application/vnd.debian.binary-package', PACKAGE.length],
    ['ostrel_0.1.0_amd64.deb.minisig', 'text/plain; charset=utf-8', 29],
    ['Ostrel-Linux-x86_64.tar.gz', 'application/gzip', 4],
  ])('sends %s as an attachment of type %s', async (name, type, length) => {
    const answer = await raw(`/downloads/${name}`);
    expect(answer.status).toBe(200);
    expect(answer.headers['content-type']).toBe(type);
    expect(answer.headers['content-length']).toBe(String(length));
    expect(answer.headers['content-disposition']).toBe(`attachment; filename="${name}"`);
    expect(answer.headers['x-content-type-options']).toBe('nosniff');
    expect(answer.body.length).toBe(length);
  });

  it('sends the package bytes unchanged, and HEAD only its length', async () => {
    expect((await raw('/downloads/ostrel_0.1.0_amd64.deb')).body.equals(PACKAGE)).toBe(true);
    const head = await raw('/downloads/ostrel_0.1.0_amd64.deb', 'HEAD');
    expect(head.status).toBe(200);
    expect(head.headers['content-length']).toBe(String(PACKAGE.length));
    expect(head.body.length).toBe(0);
  });

  it('refuses other methods', async () => {
    const answer = await raw('/downloads/ostrel_0.1.0_amd64.deb', 'POST');
    expect(answer.status).toBe(405);
  });

  it.each([
    ['a missing file', '/downloads/Ostrel-Windows-x64-Setup.exe'],
    ['the bare prefix', '/downloads/'],
    ['the prefix without a slash', '/downloads'],
    ['a dot segment', '/downloads/../secret.txt'],
    ['two dot segments', '/downloads/../../secret.txt'],
    ['encoded dots', '/downloads/%2e%2e/secret.txt'],
    ['encoded dots and slash', '/downloads/%2E%2E%2Fsecret.txt'],
    ['dots with an encoded slash', '/downloads/..%2fsecret.txt'],
    ['double-encoded dots', '/downloads/%252e%252e%252fsecret.txt'],
    ['a backslash', '/downloads/..%5Csecret.txt'],
    ['an absolute path', `/downloads/${encodeURIComponent(path.join(tmpdir(), 'x', 'secret.txt'))}`],
    ['an absolute path after a double slash', '/downloads//etc/passwd'],
    ['a subdirectory', '/downloads/inner/nested.txt'],
    ['an encoded subdirectory', '/downloads/inner%2Fnested.txt'],
    ['a hidden file', '/downloads/.hidden'],
    ['a symlink leading out', '/downloads/link-out.deb'],
    ['a NUL byte', '/downloads/ostrel_0.1.0_amd64.deb%00.txt'],
    ['an encoded prefix reaching the site', '/%64ownloads/../secret.txt'],
  ])('refuses %s', async (_name, target) => {
    const answer = await raw(target);
    expect([400, 404]).toContain(answer.status);
    expect(answer.body.toString()).not.toContain(SECRET);
    expect(answer.headers['content-disposition']).toBeUndefined();
  });

  it('serves a package placed there after the start', async () => {
    expect((await raw('/downloads/late.deb')).status).toBe(404);
    writeFileSync(path.join(root, 'dist', 'late.deb'), 'late');
    expect((await raw('/downloads/late.deb')).status).toBe(200);
  });
});
