// The chat pane's scrolling rules in Chromium, on a page that holds the pane
// alone and answers the service inside the page (bench/messaging-pane): the
// view stays pinned while pictures load, a reader who scrolled up is not moved,
// older messages load at the top without moving what is read, and the page
// keeps a bounded window of messages.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium, png, repoRoot, serveDirectory, type StaticSite } from './harness';

const PICTURE_DELAY_MS = 400;
let out: string;
let site: StaticSite;
let browser: Browser;

async function openPane(channel = '40000000-0000-4000-8000-00000000000a'): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1100, height: 700 } });
  await page.goto(`${site.origin}/?channel=${channel}`);
  await page.locator('.ostrel-message').first().waitFor();
  return page;
}

const distanceToBottom = (page: Page) =>
  page.locator('[role="log"]').evaluate((log) => log.scrollHeight - log.scrollTop - log.clientHeight);
const scrollTop = (page: Page) => page.locator('[role="log"]').evaluate((log) => log.scrollTop);
/** Whether the pane holds the view at the newest message: it turns the browser's scroll anchoring off then. */
const pinned = (page: Page) => page.locator('[role="log"]').evaluate((log) => (log as HTMLElement).style.overflowAnchor === 'none');
const messageCount = (page: Page) => page.locator('.ostrel-message').count();
/** Resolves after the page has drawn `count` more frames. */
const frames = (page: Page, count: number) =>
  page.evaluate(async (n) => {
    for (let i = 0; i < n; i += 1) await new Promise((done) => requestAnimationFrame(done));
  }, count);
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
    site = await serveDirectory(out, (path, res) => {
      if (!path.startsWith('/pics/')) return false;
      setTimeout(() => res.writeHead(200, { 'content-type': 'image/png' }).end(picture), PICTURE_DELAY_MS);
      return true;
    });
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    await site?.close();
    if (out) rmSync(out, { recursive: true, force: true });
  });

  it('stays pinned to the bottom while the pictures of the history load, then the reader decides', async () => {
    const page = await openPane();
    expect(await page.getByRole('log').getAttribute('aria-label')).toMatch(/^Сообщения канала /);
    await expect.poll(() => settledPictures(page), { timeout: 20000 }).toBe(10);
    await expect.poll(() => distanceToBottom(page), { timeout: 20000 }).toBeLessThan(2);

    // a reader who scrolled up is not moved by new messages
    await page.locator('[role="log"]').evaluate((log) => log.scrollBy(0, -600));
    await expect.poll(() => pinned(page), { timeout: 20000 }).toBe(false);
    const readingAt = await scrollTop(page);
    const shown = await messageCount(page);
    await page.evaluate(() => (window as unknown as { bench: { deliverLive(id: string): void } }).bench.deliverLive('40000000-0000-4000-8000-00000000000a'));
    await expect.poll(() => messageCount(page), { timeout: 20000 }).toBeGreaterThan(shown);
    // a scroll towards the new message would have begun within these frames
    await frames(page, 5);
    expect(await scrollTop(page)).toBe(readingAt);

    // back at the bottom, new messages pull the view down
    await page.locator('[role="log"]').evaluate((log) => log.scrollTo(0, log.scrollHeight));
    await expect.poll(() => pinned(page), { timeout: 20000 }).toBe(true);
    for (let i = 0; i < 3; i += 1) {
      await page.evaluate(() => (window as unknown as { bench: { deliverLive(id: string): void } }).bench.deliverLive('40000000-0000-4000-8000-00000000000a'));
    }
    await expect.poll(() => distanceToBottom(page), { timeout: 20000 }).toBeLessThan(2);

    // a fast stream keeps the view pinned and the page bounded
    await page.evaluate(async () => {
      const bench = (window as unknown as { bench: { deliverLive(id: string): void } }).bench;
      for (let i = 0; i < 450; i += 1) {
        bench.deliverLive('40000000-0000-4000-8000-00000000000a');
        if (i % 10 === 0) await new Promise((done) => setTimeout(done, 20));
      }
    });
    await expect.poll(() => distanceToBottom(page), { timeout: 20000 }).toBeLessThan(2);
    expect(await page.locator('.ostrel-message').count()).toBeLessThanOrEqual(400);
    await page.close();
  });

  it('draws the newest message fully in view in the first frame of every channel switch', async () => {
    const channels = ['40000000-0000-4000-8000-00000000000c', '40000000-0000-4000-8000-00000000000d'];
    const page = await openPane(channels[0]);
    await expect.poll(() => settledPictures(page), { timeout: 20000 }).toBe(10);
    for (let i = 1; i <= 6; i += 1) {
      const channel = channels[i % 2]!;
      // How much of the newest message the first frame after the switch shows,
      // as the engine's intersection check of that frame reports it.
      const firstFrame = await page.evaluate(
        (id) =>
          new Promise<{ channel: string | undefined; shown: number }>((done) => {
            const bench = (window as unknown as { bench: { open(id: string): void } }).bench;
            bench.open(id);
            const log = document.querySelector('[role="log"]')!;
            const newest = [...log.querySelectorAll<HTMLElement>('.ostrel-message')].at(-1);
            if (!newest) return done({ channel: log.getAttribute('aria-label') ?? undefined, shown: -1 });
            const observer = new IntersectionObserver(
              ([entry]) => {
                observer.disconnect();
                done({ channel: log.getAttribute('aria-label') ?? undefined, shown: entry!.intersectionRatio });
              },
              { root: log, threshold: [0, 1] },
            );
            observer.observe(newest);
          }),
        channel,
      );
      // the first opening of the second channel draws placeholders until its history answers
      if (i === 1) {
        await expect.poll(() => settledPictures(page), { timeout: 20000 }).toBe(10);
        continue;
      }
      expect(firstFrame.channel).toBe(`Сообщения канала канал-${channel.slice(-1)}`);
      expect(firstFrame.shown).toBe(1);
      await expect.poll(() => settledPictures(page), { timeout: 20000 }).toBe(10);
      await expect.poll(() => distanceToBottom(page), { timeout: 20000 }).toBeLessThan(2);
    }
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
      await expect.poll(firstShown, { timeout: 20000 }).not.toBe(anchorText);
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
      .poll(async () => page.locator('.ostrel-message-text').last().textContent(), { timeout: 20000 })
      .toMatch(/^Сообщение 1050:/);
    await page.close();
  });
});
