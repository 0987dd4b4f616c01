// Uploads through the real object store listener: signed policies, the scan,
// and signed, expiring file addresses that only allowed users receive.
import { readFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { signUp, startService, type Account, type Service } from './harness';
import { intent, settled, store, upload, type Intent } from './uploadSteps';

const EICAR = 'X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*';

let service: Service;
let owner: Account;
let member: Account;
let stranger: Account;
let channel: string;

beforeAll(async () => {
  service = await startService({ args: ['--access-ttl', '86400'], env: { OSTREL_SCAN_DELAY_MS: '300' } });
  [owner, member, stranger] = [await signUp(service), await signUp(service), await signUp(service)];
  const made = (await owner.client.post('/v1/communities', { name: 'Файлы' })).body;
  channel = made.channels.find((c: any) => c.kind === 'TEXT').id;
  const invite = (await owner.client.post(`/v1/communities/${made.id}/invites`, {})).body;
  await member.client.post(`/v1/invites/${new URL(invite.url).searchParams.get('code')}/join`);
});
afterAll(async () => {
  await service?.stop();
});


describe('uploads', () => {
  it('serves a checked attachment only to those who can read its channel, and only briefly', async () => {
    const assetId = await upload(owner, 'маршрут на субботу');
    // Not attachable, and not served, until the scan has passed.
    expect(await settled(owner, assetId)).toBe('READY');
    const sent = await owner.client.post(`/v1/channels/${channel}/messages`, {
      clientId: crypto.randomUUID(),
      attachmentIds: [assetId],
    });
    expect(sent.status).toBe(201);
    expect(sent.body.attachments).toEqual([
      { id: assetId, fileName: 'notes.txt', mimeType: 'text/plain', size: Buffer.byteLength('маршрут на субботу'), url: null },
    ]);

    expect((await stranger.client.get(`/v1/assets/${assetId}/download`)).status).toBe(404);
    const link = await member.client.get(`/v1/assets/${assetId}/download`);
    expect(link.status).toBe(200);
    const file = await fetch(link.body.url);
    expect(file.status).toBe(200);
    expect(await file.text()).toBe('маршрут на субботу');
    expect(file.headers.get('content-disposition')).toMatch(/^attachment/);
    // A tampered address and an expired one are refused.
    expect((await fetch(link.body.url.replace('attachment', 'inline'))).status).toBe(403);
    await service.advance(301);
    expect((await fetch(link.body.url)).status).toBe(403);
  });

  it('lets nobody attach what they did not upload or what is not checked', async () => {
    const others = await upload(member, 'чужое');
    await settled(member, others);
    const pending = await intent(owner, 'a.txt', 'text/plain', 3);
    for (const id of [others, pending.assetId, crypto.randomUUID()]) {
      const sent = await owner.client.post(`/v1/channels/${channel}/messages`, { clientId: crypto.randomUUID(), attachmentIds: [id] });
      expect(sent.status).toBe(400);
      expect(sent.body.message).toEqual(expect.any(String));
    }
    expect((await owner.client.get(`/v1/uploads/${others}`)).status).toBe(404);
    expect((await owner.client.post(`/v1/uploads/${pending.assetId}/complete`)).status).toBe(409);
  });

  it('shows a picture chosen by an upper-case id', async () => {
    const assetId = await upload(owner, 'png', 'image/png', 'me.png');
    expect(await settled(owner, assetId)).toBe('READY');
    const me = await owner.client.patch('/v1/me', { avatarAssetId: assetId.toUpperCase() });
    expect(me.status).toBe(200);
    expect(me.body.avatarAssetId).toBe(assetId);
    expect((await stranger.client.get(`/v1/assets/${assetId}/display`)).status).toBe(200);
  });

  it('rejects the EICAR test file and never serves it', async () => {
    const assetId = await upload(owner, EICAR);
    expect(await settled(owner, assetId)).toBe('REJECTED');
    expect((await owner.client.get(`/v1/assets/${assetId}/display`)).status).toBe(404);
  });

  it('refuses forged, expired and violated policies at the store', async () => {
    const made = await intent(owner, 'a.txt', 'text/plain', 5);
    const forgedPolicy = Buffer.from(
      JSON.stringify({ ...JSON.parse(Buffer.from(made.upload.fields.policy!, 'base64url').toString()), maxSize: 10 }),
    ).toString('base64url');
    const cases: [string, string, string, Record<string, string>, number][] = [
      ['bad signature', 'hello', 'text/plain', { ...made.upload.fields, signature: '0'.repeat(64) }, 403],
      ['edited policy', 'hello', 'text/plain', { ...made.upload.fields, policy: forgedPolicy }, 403],
      ['other key', 'hello', 'text/plain', { ...made.upload.fields, key: 'uploads/elsewhere' }, 403],
      ['larger than declared', 'hello!', 'text/plain', made.upload.fields, 413],
      ['smaller than declared', 'hell', 'text/plain', made.upload.fields, 413],
      ['empty file', '', 'text/plain', made.upload.fields, 413],
      ['other type', 'hello', 'image/png', made.upload.fields, 415],
    ];
    for (const [name, content, type, fields, status] of cases) {
      expect(await store(made.upload, content, type, fields), name).toBe(status);
    }
    expect(await store(made.upload, 'hello', 'text/plain')).toBe(204);

    const late = await intent(owner, 'b.txt', 'text/plain', 5);
    await service.advance(15 * 60 + 1);
    expect(await store(late.upload, 'hello', 'text/plain')).toBe(403);
  });

  it('refuses malformed forms and intents outside the rules', async () => {
    const made = await intent(owner, 'a.txt', 'text/plain', 5);
    const raw = (body: string, type: string) =>
      fetch(made.upload.url, { method: 'POST', headers: { 'content-type': type }, body }).then((r) => r.status);
    expect(await raw('--x\r\nContent-Disposition: form-data; name="policy"\r\n\r\nabc', 'multipart/form-data; boundary=x')).toBe(400);
    expect(await raw('hello', 'text/plain')).toBe(400);
    expect(await raw('--x--', 'multipart/form-data')).toBe(400);
    for (const body of [
      { fileName: 'big.mp4', mimeType: 'video/mp4', size: 524288001 },
      { fileName: 'a.gif', mimeType: 'image/gif', size: 10 },
      { fileName: ' ', mimeType: 'text/plain', size: 10 },
      { fileName: 'a.txt', mimeType: 'text/plain', size: 0 },
    ]) {
      expect((await owner.client.post('/v1/uploads', body)).status).toBe(400);
    }
    expect((await owner.client.post('/v1/uploads', { fileName: 'max.mp4', mimeType: 'video/mp4', size: 524288000 })).status).toBe(201);
  });

  it('takes only checked own images as community pictures', async () => {
    const text = await upload(owner, 'not a picture');
    await settled(owner, text);
    const made = (await owner.client.post('/v1/communities', { name: 'Картинки' })).body;
    expect((await owner.client.patch(`/v1/communities/${made.id}`, { iconAssetId: text })).status).toBe(400);
    const png = await upload(owner, '\x89PNG fake', 'image/png', 'icon.png');
    await settled(owner, png);
    const patched = await owner.client.patch(`/v1/communities/${made.id}`, { iconAssetId: png });
    expect(patched.body.iconAssetId).toBe(png);
    expect((await owner.client.get(`/v1/assets/${png}/display`)).status).toBe(200);
    expect((await member.client.get(`/v1/assets/${png}/display`)).status).toBe(404); // not a member there
  });
});

describe('large files', () => {
  const MiB = 1024 * 1024;

  /** The service's resident memory in bytes. */
  function rss(): number {
    const line = readFileSync(`/proc/${service.pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'))!;
    return Number(line.split(/\s+/)[1]) * 1024;
  }

  /** Samples the resident memory until `work` settles; resolves with its result and the peak. */
  async function peakDuring<T>(work: Promise<T>): Promise<[T, number]> {
    let peak = rss();
    const timer = setInterval(() => (peak = Math.max(peak, rss())), 20);
    try {
      const result = await work;
      return [result, Math.max(peak, rss())];
    } finally {
      clearInterval(timer);
    }
  }

  /** Posts the form with a file of `size` zero bytes, written in pieces. */
  function postLarge(upload: Intent['upload'], size: number, type: string): Promise<number> {
    const boundary = 'ostrel-large-upload';
    let head = '';
    for (const [name, value] of Object.entries(upload.fields)) {
      head += `--${boundary}\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${value}\r\n`;
    }
    head += `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.bin"\r\nContent-Type: ${type}\r\n\r\n`;
    const tail = `\r\n--${boundary}--\r\n`;
    const url = new URL(upload.url);
    return new Promise((resolve, reject) => {
      const request = httpRequest(
        {
          host: url.hostname,
          port: url.port,
          path: url.pathname,
          method: 'POST',
          headers: {
            'content-type': `multipart/form-data; boundary=${boundary}`,
            'content-length': Buffer.byteLength(head) + size + Buffer.byteLength(tail),
          },
        },
        (response) => {
          response.resume();
          resolve(response.statusCode!);
        },
      );
      request.on('error', reject);
      const piece = Buffer.alloc(MiB);
      let left = size;
      const pump = () => {
        while (left > 0) {
          const n = Math.min(left, piece.length);
          left -= n;
          if (!request.write(n === piece.length ? piece : piece.subarray(0, n))) {
            request.once('drain', pump);
            return;
          }
        }
        request.end(tail);
      };
      request.write(head);
      pump();
    });
  }

  /** Downloads and counts the bytes without keeping them. */
  async function download(url: string): Promise<number> {
    const response = await fetch(url);
    expect(response.status).toBe(200);
    let bytes = 0;
    for await (const chunk of response.body!) bytes += (chunk as Uint8Array).length;
    return bytes;
  }

  it('keeps memory flat while a 200 MiB file is stored, checked and served', async () => {
    const size = 200 * MiB;
    const before = rss();
    const made = await intent(owner, 'big.mp4', 'video/mp4', size);
    const [status, storing] = await peakDuring(postLarge(made.upload, size, 'video/mp4'));
    expect(status).toBe(204);
    const [completed, checking] = await peakDuring(owner.client.post(`/v1/uploads/${made.assetId}/complete`));
    expect(completed.status).toBe(200);
    expect(await settled(owner, made.assetId)).toBe('READY');
    const sent = await owner.client.post(`/v1/channels/${channel}/messages`, { clientId: crypto.randomUUID(), attachmentIds: [made.assetId] });
    expect(sent.status).toBe(201);
    const link = await member.client.get(`/v1/assets/${made.assetId}/download`);
    const [bytes, serving] = await peakDuring(download(link.body.url));
    expect(bytes).toBe(size);
    for (const [what, peak] of [['storing', storing], ['checking', checking], ['serving', serving]] as const) {
      expect(peak - before, what).toBeLessThan(48 * MiB);
    }
  });

  it('refuses an upload larger than any policy from its head, without reading it', async () => {
    const url = new URL((await intent(owner, 'a.mp4', 'video/mp4', 10)).upload.url);
    const status = await new Promise<number>((resolve, reject) => {
      const request = httpRequest(
        {
          host: url.hostname,
          port: url.port,
          path: url.pathname,
          method: 'POST',
          headers: { 'content-type': 'multipart/form-data; boundary=x', 'content-length': 600 * MiB },
        },
        (response) => {
          response.resume();
          resolve(response.statusCode!);
          request.destroy();
        },
      );
      request.on('error', reject);
      request.write('--x\r\n');
    });
    expect(status).toBe(413);
  });
});
