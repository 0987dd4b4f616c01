// ostrel-media ends promptly and cleanly on SIGTERM whatever its rooms are
// doing: peers connected with media flowing, a participant still negotiating,
// a participant that has just left. A server that hangs fails with its
// threads' stacks.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { accessToken, launchChromium, startMediaServer, startPageServer, stopPromptly, type MediaServer } from './harness';

declare global {
  interface Window {
    LivekitClient: any;
    room: any;
  }
}

const ROOM = 'shutdown-e2e';
let pages: { close(): Promise<void>; url: string };
let browser: Browser;

beforeAll(async () => {
  pages = await startPageServer();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await pages?.close();
});

/** Opens a page in the room; `publish` waits for the microphone to be published. */
async function join(server: MediaServer, identity: string, publish: 'await' | 'start' = 'await'): Promise<Page> {
  const page = await (await browser.newContext()).newPage();
  await page.goto(pages.url);
  await page.evaluate(
    async ({ url, token, publish }) => {
      const room = new window.LivekitClient.Room({ adaptiveStream: false, dynacast: false });
      window.room = room;
      await room.connect(url, token);
      const published = room.localParticipant.setMicrophoneEnabled(true);
      if (publish === 'await') await published;
      else published.catch(() => undefined);
    },
    { url: server.url, token: accessToken(identity, { room: ROOM, roomJoin: true }), publish },
  );
  return page;
}

/** Resolves once every page receives audio packets from each of the others. */
async function mediaFlows(pagesInRoom: Page[]): Promise<void> {
  for (const page of pagesInRoom) {
    await expect
      .poll(
        () =>
          page.evaluate(async () => {
            const counts: number[] = [];
            for (const participant of window.room.remoteParticipants.values()) {
              let total = 0;
              for (const publication of participant.audioTrackPublications.values()) {
                const stats: RTCStatsReport | undefined = await publication.track?.receiver?.getStats();
                stats?.forEach((entry: any) => {
                  if (entry.type === 'inbound-rtp') total += entry.packetsReceived ?? 0;
                });
              }
              counts.push(total);
            }
            return counts.length === 2 && counts.every((count) => count > 0);
          }),
        { timeout: 60000 },
      )
      .toBe(true);
  }
}

const cases: { name: string; before(server: MediaServer): Promise<void> }[] = [
  {
    name: 'with three peers connected and media flowing',
    async before(server) {
      const joined = [];
      for (const name of ['anna', 'boris', 'vera']) joined.push(await join(server, name));
      await mediaFlows(joined);
    },
  },
  {
    name: 'while a participant is still negotiating its publisher connection',
    async before(server) {
      await join(server, 'anna');
      await join(server, 'boris', 'start');
    },
  },
  {
    name: 'right after a participant left',
    async before(server) {
      const joined = [];
      for (const name of ['anna', 'boris', 'vera']) joined.push(await join(server, name));
      await mediaFlows(joined);
      await joined[2]!.evaluate(() => window.room.disconnect());
    },
  },
];

describe('SIGTERM', () => {
  it.each(cases)('ends the server promptly with status 0 $name', async ({ before }) => {
    const server = await startMediaServer();
    const contexts = browser.contexts().length;
    try {
      await before(server);
      expect(await stopPromptly(server)).toEqual({ code: 0, signal: null });
    } finally {
      await server.stop();
      for (const context of browser.contexts().slice(contexts)) await context.close();
    }
  });
});
