// The chat pane's scrolling rules in Chromium, on a page that holds the pane
// alone and answers the service inside the page (bench/messaging-pane): the
// view stays pinned while pictures load, a reader who scrolled up is not moved,
// older messages load at the top without moving what is read, and the page
// keeps a bounded window of messages.
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { deflateSync } from 'node:zlib';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { chromium, type Browser } from 'playwright-core';
import { repoRoot } from './harness';

const PICTURE_DELAY_MS = 400;
let out: string;
let server: Server;
let origin: string;
let browser: Browser;

function png(width: number, height: number): Buffer {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes: Buffer) => {
    let c = 0xffffffff;
    for (const byte of bytes) c = table[(c ^ byte) & 0xff]! ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type: string, data: Buffer) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([length, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, 0x55)]);
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(Array.from({ length: height }, () => row)))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

async function openPane(channel = '40000000-0000-4000-8000-00000000000a'): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1100, height: 700 } });
  await page.goto(`${origin}/?channel=${channel}`);
  await page.locator('.ostrel-message').first().waitFor();
  return page;
}

const distanceToBottom = (page: Page) =>
  page.locator('[role="log"]').evaluate((log) => log.scrollHeight - log.scrollTop - log.clientHeight);
const scrollTop = (page: Page) => page.locator('[role="log"]').evaluate((log) => log.scrollTop);
const settledPictures = (page: Page) =>
  page.locator('.ostrel-picture img').evaluateAll((images) => images.filter((img) => (img as HTMLImageElement).complete).length);

describe('chat pane scrolling in Chromium', () => {
  beforeAll(async () => {
    out = mkdtempSync(join(tmpdir(), 'ostrel-pane-page-'));
    await build({
      configFile: join(repoRoot, 'bench/messaging-pane/vite.config.ts'),
      logLevel: 'warn',
      build: { outDir: out, emptyOutDir: true },
    });
    const picture = png(320, 240);
    server = createServer((req, res) => {
      const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname));
      if (path.startsWith('/pics/')) {
        setTimeout(() => res.writeHead(200, { 'content-type': 'image/png' }).end(picture), PICTURE_DELAY_MS);
        return;
      }
      let file = join(out, path);
      if (!file.startsWith(out)) return void res.writeHead(403).end();
      if (existsSync(file) && statSync(file).isDirectory()) file = join(file, 'index.html');
      if (!existsSync(file)) return void res.writeHead(404).end();
      const type = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' }[extname(file)] ?? 'application/octet-stream';
      res.writeHead(200, { 'content-type': type }).end(readFileSync(file));
    });
    await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
    origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    browser = await chromium.launch({
      executablePath: process.env.OSTREL_CHROMIUM ?? '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
  });

  afterAll(async () => {
    await browser?.close();
    await new Promise((done) => server?.close(done));
    if (out) rmSync(out, { recursive: true, force: true });
  });

  it('stays pinned to the bottom while the pictures of the history load, then the reader decides', async () => {
    const page = await openPane();
    expect(await page.getByRole('log').getAttribute('aria-label')).toMatch(/^Сообщения канала /);
    await expect.poll(() => settledPictures(page), { timeout: 20000 }).toBe(10);
    await expect.poll(() => distanceToBottom(page)).toBeLessThan(2);

    // a reader who scrolled up is not moved by new messages
    await page.locator('[role="log"]').evaluate((log) => log.scrollBy(0, -600));
    await page.waitForTimeout(100);
    const readingAt = await scrollTop(page);
    await page.evaluate(() => (window as unknown as { bench: { deliverLive(id: string): void } }).bench.deliverLive('40000000-0000-4000-8000-00000000000a'));
    await page.waitForTimeout(600);
    expect(await scrollTop(page)).toBe(readingAt);

    // back at the bottom, new messages pull the view down
    await page.locator('[role="log"]').evaluate((log) => log.scrollTo(0, log.scrollHeight));
    await page.waitForTimeout(100);
    for (let i = 0; i < 3; i += 1) {
      await page.evaluate(() => (window as unknown as { bench: { deliverLive(id: string): void } }).bench.deliverLive('40000000-0000-4000-8000-00000000000a'));
    }
    await expect.poll(() => distanceToBottom(page), { timeout: 5000 }).toBeLessThan(2);

    // a fast stream keeps the view pinned and the page bounded
    await page.evaluate(async () => {
      const bench = (window as unknown as { bench: { deliverLive(id: string): void } }).bench;
      for (let i = 0; i < 450; i += 1) {
        bench.deliverLive('40000000-0000-4000-8000-00000000000a');
        if (i % 10 === 0) await new Promise((done) => setTimeout(done, 20));
      }
    });
    await expect.poll(() => distanceToBottom(page), { timeout: 10000 }).toBeLessThan(2);
    expect(await page.locator('.ostrel-message').count()).toBeLessThanOrEqual(400);
    await page.close();
  });

  it('loads older messages at the top without moving what is being read, within a bounded window', async () => {
    const page = await openPane('40000000-0000-4000-8000-00000000000b');
    await expect.poll(() => settledPictures(page), { timeout: 20000 }).toBe(10);
    const firstShown = async () => page.locator('.ostrel-message-text').first().textContent();
    expect(await firstShown()).toMatch(/^Сообщение 1001:/);

    for (let pageNo = 1; pageNo <= 10; pageNo += 1) {
      const anchor = page.locator('.ostrel-message-text').first();
      const anchorText = await anchor.textContent();
      await page.locator('[role="log"]').evaluate((log) => log.scrollTo(0, 0));
      await expect.poll(firstShown, { timeout: 10000 }).not.toBe(anchorText);
      // the message that was at the top is still in view, near where it was
      const kept = page.locator('.ostrel-message-text', { hasText: anchorText! });
      const box = await kept.boundingBox();
      const log = await page.locator('[role="log"]').boundingBox();
      expect(box!.y).toBeGreaterThanOrEqual(log!.y - 40);
      expect(box!.y).toBeLessThan(log!.y + log!.height);
      expect(await page.locator('.ostrel-message').count()).toBeLessThanOrEqual(400);
    }
    // down at the bottom again, the newest messages come back
    await page.locator('[role="log"]').evaluate((log) => log.scrollTo(0, log.scrollHeight));
    await expect
      .poll(async () => page.locator('.ostrel-message-text').last().textContent(), { timeout: 10000 })
      .toMatch(/^Сообщение 1050:/);
    await page.close();
  });
});
