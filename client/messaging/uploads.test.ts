import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeService, type FakeService } from '../core/session/testing/fakeService';
import {
  ATTACHMENT_MIME_TYPES,
  IMAGE_MIME_TYPES,
  SCAN_POLL_LIMIT,
  UPLOAD_SCAN_REFUSED,
  UPLOAD_SCAN_TIMEOUT,
  UPLOAD_STORE_REFUSED,
  UPLOAD_TOO_LARGE,
  UPLOAD_TYPE_REFUSED,
  assetDisplayUrl,
  knownDisplayUrl,
  uploadFile,
} from './uploads';
import { setOfflineUser } from '../core/offline';

const ASSET = '11111111-2222-4333-8444-555555555555';
const STORE_URL = 'http://store.test/bucket';

let service: FakeService;

/** A file that claims a size without holding the bytes. */
function fileOfSize(size: number, type = 'application/pdf', name = 'doc.pdf'): File {
  const file = new File(['x'], name, { type });
  Object.defineProperty(file, 'size', { value: size });
  return file;
}

beforeEach(() => {
  vi.useFakeTimers();
  service = installFakeService({
    'POST /uploads': { status: 201, body: { assetId: ASSET, upload: { url: STORE_URL, fields: { key: 'k/1', policy: 'p' } } } },
    'POST /bucket': { status: 204 },
    [`POST /uploads/${ASSET}/complete`]: { status: 204 },
    [`GET /uploads/${ASSET}`]: { status: 200, body: { status: 'READY' } },
  });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('uploadFile', () => {
  it.each([
    ['one byte over the limit', fileOfSize(524288001), ATTACHMENT_MIME_TYPES, UPLOAD_TOO_LARGE],
    ['too large and of a wrong type: size first', fileOfSize(524288001, 'image/gif'), ATTACHMENT_MIME_TYPES, UPLOAD_TOO_LARGE],
    ['a gif', fileOfSize(10, 'image/gif', 'a.gif'), ATTACHMENT_MIME_TYPES, UPLOAD_TYPE_REFUSED],
    ['no type', fileOfSize(10, ''), ATTACHMENT_MIME_TYPES, UPLOAD_TYPE_REFUSED],
    ['a pdf as a picture', fileOfSize(10), IMAGE_MIME_TYPES, UPLOAD_TYPE_REFUSED],
  ])('refuses %s before any request', async (_case, file, allowed, text) => {
    await expect(uploadFile(file, allowed)).rejects.toThrow(text);
    expect(service.requests).toHaveLength(0);
  });

  it('accepts exactly 500 MiB, posts the fields in order then the file, and polls only after a second', async () => {
    let storeForm: FormData | undefined;
    const realFetch = globalThis.fetch;
    vi.stubGlobal('fetch', async (input: RequestInfo | URL, init: RequestInit = {}) => {
      if (String(input) === STORE_URL) {
        storeForm = init.body as FormData;
        expect(new Headers(init.headers).has('authorization')).toBe(false);
        return new Response(null, { status: 204 });
      }
      return realFetch(input, init);
    });
    const upload = uploadFile(fileOfSize(524288000));
    await vi.advanceTimersByTimeAsync(999);
    expect(service.calls(`GET /uploads/${ASSET}`)).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await expect(upload).resolves.toBe(ASSET);
    expect(service.calls('POST /uploads')[0]!.body).toEqual({ fileName: 'doc.pdf', mimeType: 'application/pdf', size: 524288000 });
    expect([...storeForm!.keys()]).toEqual(['key', 'policy', 'file']);
    expect(service.calls(`POST /uploads/${ASSET}/complete`)).toHaveLength(1);
  });

  it('fails when the store refuses the file', async () => {
    service.set('POST /bucket', { status: 403 });
    await expect(uploadFile(fileOfSize(5))).rejects.toThrow(UPLOAD_STORE_REFUSED);
    expect(service.calls(`POST /uploads/${ASSET}/complete`)).toHaveLength(0);
  });

  it('fails with the service message when the intent is refused', async () => {
    service.set('POST /uploads', { status: 413, body: { message: 'Слишком большой файл' } });
    await expect(uploadFile(fileOfSize(5))).rejects.toThrow('Слишком большой файл');
  });

  it('waits through scanning and fails when the scan rejects', async () => {
    let polls = 0;
    service.set(`GET /uploads/${ASSET}`, () => {
      polls += 1;
      return { status: 200, body: { status: polls < 3 ? 'SCANNING' : 'REJECTED' } };
    });
    const upload = uploadFile(fileOfSize(5));
    const outcome = expect(upload).rejects.toThrow(UPLOAD_SCAN_REFUSED);
    await vi.advanceTimersByTimeAsync(3000);
    await outcome;
    expect(polls).toBe(3);
  });

  it('gives up after the last poll', async () => {
    service.set(`GET /uploads/${ASSET}`, { status: 200, body: { status: 'PENDING' } });
    const upload = uploadFile(fileOfSize(5));
    const outcome = expect(upload).rejects.toThrow(UPLOAD_SCAN_TIMEOUT);
    await vi.advanceTimersByTimeAsync(SCAN_POLL_LIMIT * 1000 + 10);
    await outcome;
    expect(service.calls(`GET /uploads/${ASSET}`)).toHaveLength(SCAN_POLL_LIMIT);
  });
});

describe('assetDisplayUrl', () => {
  const display = `GET /assets/${ASSET}/display`;
  const link = (n: number, expiresAt: number) => ({ status: 200, body: { url: `http://files.test/${n}`, expiresAt: new Date(expiresAt).toISOString() } });

  it('hands out the same address while it has more than a minute to live, then asks again; never to another account', async () => {
    setOfflineUser('account-1');
    const now = Date.now();
    service.set(display, link(1, now + 5 * 60_000));
    await expect(assetDisplayUrl(ASSET)).resolves.toBe('http://files.test/1');
    expect(knownDisplayUrl(ASSET)).toBe('http://files.test/1');
    await expect(assetDisplayUrl(ASSET)).resolves.toBe('http://files.test/1');
    expect(service.calls(display)).toHaveLength(1);

    service.set(display, link(2, now + 10 * 60_000));
    vi.setSystemTime(now + 4 * 60_000 + 1);
    expect(knownDisplayUrl(ASSET)).toBeUndefined();
    await expect(assetDisplayUrl(ASSET)).resolves.toBe('http://files.test/2');
    expect(service.calls(display)).toHaveLength(2);

    setOfflineUser('account-2');
    expect(knownDisplayUrl(ASSET)).toBeUndefined();
    await expect(assetDisplayUrl(ASSET)).resolves.toBe('http://files.test/2');
    expect(service.calls(display)).toHaveLength(3);
    setOfflineUser(null);
  });

  it.each([
    ['no expiry', { url: 'http://files.test/3' }],
    ['an unreadable expiry', { url: 'http://files.test/3', expiresAt: 'soon' }],
  ])('keeps no address with %s', async (_case, body) => {
    setOfflineUser('account-1');
    service.set(display, { status: 200, body });
    await expect(assetDisplayUrl(ASSET)).resolves.toBe('http://files.test/3');
    expect(knownDisplayUrl(ASSET)).toBeUndefined();
    setOfflineUser(null);
  });

  it('refuses an address that is not a web address', async () => {
    service.set(display, { status: 200, body: { url: 'javascript:alert(1)', expiresAt: new Date(Date.now() + 300_000).toISOString() } });
    await expect(assetDisplayUrl(ASSET)).rejects.toThrow('Unusable asset address');
    expect(knownDisplayUrl(ASSET)).toBeUndefined();
  });
});
