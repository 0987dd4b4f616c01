// Voice rooms as users meet them: the real service (seeded with the demo
// community and its voice channel) hands out media grants for the real media
// server, and the built interface joins through them. The interface was built
// for the configured media origin, so the origin proxy maps that origin to the
// media server's free port and gives the browser the configured address in
// the grant, while the service itself talks to the media server directly.
import { chromium, type Browser, type Page } from 'playwright-core';
import { PASSWORD, signIn, type TestUser } from '../browser/flows';
import {
  CHROMIUM_FLAGS,
  origins,
  proxyRoutes,
  startOriginProxy,
  startService,
  webUrl,
  type AnswerRewrite,
  type OriginProxy,
  type RunningService,
} from '../browser/harness';
import { apiKey, apiSecret, startMediaServer, type MediaServer } from '../media/harness';
import { HEARING_LEVEL } from './audioMeter';

export { HEARING_LEVEL, installAudioMeter } from './audioMeter';

/** The demo people of `--seed demo`; they sign in with the tests' password. */
export const DEMO = {
  alice: { handle: 'alice', email: '', displayName: 'Алиса Орлова' },
  boris: { handle: 'boris', email: '', displayName: 'Борис Ветров' },
  vera: { handle: 'vera', email: '', displayName: 'Вера Соколова' },
} satisfies Record<string, TestUser>;
export const COMMUNITY = 'Северный маршрут';
export const VOICE_CHANNEL = 'У костра';
export const TEXT_CHANNEL = 'планы';

/** How long a page action or wait may take on a loaded machine before it counts as failed. */
export const PAGE_TIMEOUT = 90_000;

/** Fake microphone and screen, no permission prompts, remote audio plays at once. */
export const MEDIA_FLAGS = [
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  '--autoplay-policy=no-user-gesture-required',
  '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];

/** The service's arguments that point its media settings at `media`. */
export function mediaServiceArgs(media: MediaServer): string[] {
  return [
    '--seed', 'demo',
    '--demo-password', PASSWORD,
    '--media-url', media.url,
    '--media-api-key', apiKey,
    '--media-api-secret', apiSecret,
  ];
}

/** The proxy route from the configured media origin to the media server. */
export function mediaRoute(media: MediaServer): Record<string, number> {
  return { [new URL(origins.mediaOrigin).host]: Number(new URL(media.url).port) };
}

/** Gives the browser the configured media origin in every grant instead of the media server's own address. */
export function grantRewrite(media: MediaServer): AnswerRewrite {
  return (url) =>
    url.pathname.endsWith('/media-token') ? (body) => body.split(media.url).join(origins.mediaOrigin) : undefined;
}

/** The media server, the service using it, and the proxy routes and rewrite that put both behind the configured origins. */
export interface VoiceBackend {
  media: MediaServer;
  service: RunningService;
  routes: Record<string, number>;
  rewrite: AnswerRewrite;
  stop(): Promise<void>;
}

export async function startVoiceBackend(): Promise<VoiceBackend> {
  const media = await startMediaServer();
  let service: RunningService;
  try {
    service = await startService(mediaServiceArgs(media));
  } catch (error) {
    await media.stop();
    throw error;
  }
  const routes = Object.fromEntries(
    Object.entries({ ...proxyRoutes(service), ...mediaRoute(media) }).filter(
      (entry): entry is [string, number] => entry[1] !== undefined,
    ),
  );
  return {
    media,
    service,
    routes,
    rewrite: grantRewrite(media),
    async stop() {
      await service.stop();
      await media.stop();
    },
  };
}

const lostConnections = new WeakMap<Page, string[]>();

/** What the media client of a rig's page reported of lost connections (a failed peer connection, a forced rejoin). */
export function lostConnectionReports(page: Page): string[] {
  return lostConnections.get(page) ?? [];
}

export interface VoiceRig {
  backend: VoiceBackend;
  proxy: OriginProxy;
  browser: Browser;
  /** A fresh browser profile signed in as `user`, on the workspace. */
  signedIn(user: TestUser): Promise<Page>;
  close(): Promise<void>;
}

/** Chromium with fake media devices, all its traffic through the proxy; `extraFlags` come last. */
export function launchMediaChromium(proxyPort: number, extraFlags: string[] = []): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.OSTREL_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      ...CHROMIUM_FLAGS,
      ...MEDIA_FLAGS,
      `--proxy-server=http://127.0.0.1:${proxyPort}`,
      '--proxy-bypass-list=<-loopback>',
      ...extraFlags,
    ],
  });
}

export async function startVoiceRig(): Promise<VoiceRig> {
  const backend = await startVoiceBackend();
  const parts: { proxy?: OriginProxy; browser?: Browser } = {};
  const close = async () => {
    await parts.browser?.close();
    await parts.proxy?.close();
    await backend.stop();
  };
  try {
    parts.proxy = await startOriginProxy(backend.routes, { rewrite: backend.rewrite });
    parts.browser = await launchMediaChromium(parts.proxy.port);
  } catch (error) {
    await close();
    throw error;
  }
  const { proxy, browser } = parts as Required<typeof parts>;
  return {
    backend,
    proxy,
    browser,
    async signedIn(user) {
      const context = await browser.newContext({ locale: 'ru-RU', viewport: { width: 1280, height: 800 } });
      context.setDefaultTimeout(PAGE_TIMEOUT);
      const page = await context.newPage();
      lostConnections.set(page, []);
      page.on('pageerror', (error) => console.log(`[${user.handle}] page error: ${error.message}`));
      // the media client's own account of lost connections, for whoever reads a failure
      page.on('console', (message) => {
        const text = message.text();
        if (/peerconnection failed|leave request|connection state mismatch/i.test(text)) {
          console.log(`[${user.handle}] ${text.slice(0, 200)}`);
          lostConnections.get(page)?.push(text);
        }
      });
      await context.addInitScript(countMicrophoneRequests);
      await page.goto(webUrl('/login/'));
      await signIn(page, backend.service, user);
      await page.getByRole('navigation', { name: 'Сообщества' }).waitFor();
      return page;
    },
    close,
  };
}

/** Counts in `window.microphoneRequests` every time the page asks for a microphone or camera. */
function countMicrophoneRequests() {
  const scope = window as unknown as { microphoneRequests: number };
  scope.microphoneRequests = 0;
  const devices = navigator.mediaDevices;
  const getUserMedia = devices.getUserMedia.bind(devices);
  devices.getUserMedia = (constraints) => {
    scope.microphoneRequests += 1;
    return getUserMedia(constraints);
  };
}

/** How many times the page asked for a microphone or camera (pages of `signedIn`). */
export function microphoneRequests(page: Page): Promise<number> {
  return page.evaluate(() => (window as unknown as { microphoneRequests: number }).microphoneRequests);
}

/** Resolves once the page hears remote audio above `level`. */
export function hears(page: Page, level = HEARING_LEVEL, timeout = PAGE_TIMEOUT): Promise<unknown> {
  return page.waitForFunction(
    (threshold) => ((window as unknown as { heard(): number }).heard?.() ?? 0) > threshold,
    level,
    { timeout, polling: 100 },
  );
}

/**
 * The loudest level the page received over the next `readings` meter readings
 * (the fake microphone beeps every half second: 50 readings hold two beeps).
 */
export async function loudestOver(page: Page, readings = 50): Promise<number> {
  const start = await page.evaluate(() => {
    (window as unknown as { heard(): number }).heard();
    return (window as unknown as { meterReadings: number }).meterReadings;
  });
  await page.waitForFunction(
    (until) => (window as unknown as { meterReadings: number }).meterReadings >= until,
    start + readings,
    { timeout: PAGE_TIMEOUT, polling: 50 },
  );
  return page.evaluate(() => (window as unknown as { heard(): number }).heard());
}

/** The playback volumes of the room's remote audio elements. */
export function playbackVolumes(page: Page): Promise<number[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll<HTMLAudioElement>('[data-voice-output] audio')].map((element) => element.volume),
  );
}
