// Upload steps shared by the service suites: an intent, the form post to the
// object store, the completion and the wait for the scan.
import { expect } from 'vitest';
import type { Account } from './harness';

export interface Intent {
  assetId: string;
  upload: { url: string; fields: Record<string, string> };
}

export async function intent(who: Account, fileName: string, mimeType: string, size: number) {
  const answer = await who.client.post('/v1/uploads', { fileName, mimeType, size });
  expect(answer.status).toBe(201);
  return answer.body as Intent;
}

export async function store(upload: Intent['upload'], content: string, type: string, fields = upload.fields) {
  const form = new FormData();
  for (const [name, value] of Object.entries(fields)) form.append(name, value);
  form.append('file', new Blob([content], { type }), 'file.bin');
  const answer = await fetch(upload.url, { method: 'POST', body: form });
  return answer.status;
}

export async function settled(who: Account, assetId: string, tries = 50) {
  for (let i = 0; i < tries; i += 1) {
    const status = (await who.client.get(`/v1/uploads/${assetId}`)).body.status;
    if (status === 'READY' || status === 'REJECTED') return status;
    await new Promise((r) => setTimeout(r, 100));
  }
  return 'PENDING';
}

export async function upload(who: Account, content: string, type = 'text/plain', name = 'notes.txt') {
  const made = await intent(who, name, type, Buffer.byteLength(content));
  expect(await store(made.upload, content, type)).toBeLessThan(300);
  expect((await who.client.post(`/v1/uploads/${made.assetId}/complete`)).status).toBe(200);
  return made.assetId;
}
