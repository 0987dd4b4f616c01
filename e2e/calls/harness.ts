// Calls and presence end to end: the real service with its demo people, the
// real media server, and one Chromium (fake microphone) whose pages reach
// both through the origin proxy. Each person signs in in a profile of their own.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import type { Browser, BrowserContext, BrowserContextOptions, Page } from 'playwright-core';
import { chromium } from 'playwright-core';
import { expect } from 'vitest';
import { PASSWORD, signIn, tokenViaApi, type TestUser } from '../browser/flows';
import {
  CHROMIUM_FLAGS,
  proxyRoutes,
  serviceBinary,
  serviceCall,
  startOriginProxy,
  startService,
  webUrl,
  type OriginProxy,
  type RunningService,
} from '../browser/harness';
import { apiKey, apiSecret, startMediaServer, type MediaServer } from '../media/harness';

/** The media server the rig starts, as the media harness finds it. */
export const mediaBinary = () => process.env.OSTREL_MEDIA_BIN ?? new URL('../../build/media/ostrel-media', import.meta.url).pathname;

/** Both programs the rig needs are built. */
export const rigBuilt = () => existsSync(serviceBinary()) && existsSync(mediaBinary());

/** The demo people the service seeds: alice, boris and vera are friends of each other. */
export const PEOPLE = {
  alice: { handle: 'alice', email: 'alice@example.invalid', displayName: 'Алиса Орлова' },
  boris: { handle: 'boris', email: 'boris@example.invalid', displayName: 'Борис Ветров' },
  vera: { handle: 'vera', email: 'vera@example.invalid', displayName: 'Вера Соколова' },
} satisfies Record<string, TestUser>;

export type Name = keyof typeof PEOPLE;

/** Generous limits for a loaded machine; every wait ends as soon as its condition holds. */
export const WAIT = { timeout: 60_000 };

/** A signed-in person: their page, access token and user id. */
export interface Person {
  user: TestUser;
  id: string;
  token: string;
  context: BrowserContext;
  page: Page;
}

export interface CallsRig {
  service: RunningService;
  media: MediaServer;
  proxy: OriginProxy;
  browser: Browser;
  /** Signs `name` in in a fresh profile and opens the workspace. */
  signIn(name: Name, options?: BrowserContextOptions): Promise<Person>;
  /** A conversation `owner` makes with `others` through the API; its id. */
  conversation(owner: Person, others: Person[]): Promise<string>;
  close(): Promise<void>;
}

/**
 * Measures what the page plays: the loudest level of the room's received
 * audio since the last reading, over every element the room plays it in.
 * It also keeps the page's peer connections, so that a silent page can say
 * how far its connections came (`window.connectionReport()`).
 */
function installAudioMeter(): void {
  const meters = new Map<MediaStream, AnalyserNode>();
  let audio: AudioContext | undefined;
  let loudest = 0;
  const connections: RTCPeerConnection[] = [];
  window.RTCPeerConnection = class extends window.RTCPeerConnection {
    constructor(...args: ConstructorParameters<typeof RTCPeerConnection>) {
      super(...args);
      connections.push(this);
    }
  };
  (window as unknown as { connectionReport(): unknown }).connectionReport = () => ({
    meter: audio?.state ?? 'none',
    connections: connections.map((connection) => ({
      state: connection.connectionState,
      signaling: connection.signalingState,
      remote: connection.remoteDescription?.type ?? 'none',
      receiving: connection
        .getReceivers()
        .filter((receiver) => receiver.track.kind === 'audio')
        .map((receiver) => `${receiver.track.readyState}/muted=${receiver.track.muted}`),
    })),
  });
  setInterval(() => {
    for (const element of document.querySelectorAll<HTMLAudioElement>('[data-voice-output] audio')) {
      const stream = element.srcObject;
      if (!(stream instanceof MediaStream) || meters.has(stream) || stream.getAudioTracks().length === 0) continue;
      audio ??= new AudioContext();
      const analyser = audio.createAnalyser();
      analyser.fftSize = 2048;
      audio.createMediaStreamSource(stream).connect(analyser);
      meters.set(stream, analyser);
    }
    const samples = new Float32Array(2048);
    for (const analyser of meters.values()) {
      analyser.getFloatTimeDomainData(samples);
      let sum = 0;
      for (const value of samples) sum += value * value;
      loudest = Math.max(loudest, Math.sqrt(sum / samples.length));
    }
  }, 50);
  (window as unknown as { heardLevel(): number }).heardLevel = () => {
    const level = loudest;
    loudest = 0;
    return level;
  };
}

/** The process id of the media server listening on `port`. */
function mediaPid(port: string): number | undefined {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const args = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      if (args[0]?.endsWith('ostrel-media') && args[args.indexOf('--port') + 1] === port) return Number(name);
    } catch {
      // ended meanwhile
    }
  }
  return undefined;
}

/**
 * Stops the media server. One that does not end on SIGTERM within a generous
 * limit is a fault: its threads' stacks go into the failure, then it is killed.
 */
export async function stopMedia(media: MediaServer): Promise<void> {
  const pid = mediaPid(new URL(media.url).port);
  const stopped = media.stop();
  let limit: NodeJS.Timeout | undefined;
  const stuck = await Promise.race([
    stopped.then(() => false),
    new Promise<boolean>((done) => (limit = setTimeout(() => done(true), 20_000))),
  ]);
  clearTimeout(limit);
  if (!stuck || pid === undefined) return;
  const stacks = spawnSync('gdb', ['-p', String(pid), '-batch', '-ex', 'thread apply all bt 12'], { encoding: 'utf8' }).stdout;
  process.kill(pid, 'SIGKILL');
  await stopped;
  throw new Error(`the media server did not end on SIGTERM; its threads were at:\n${stacks}`);
}

/** Resolves once the page plays received audio that is not silence. */
export async function hearsSomebody(page: Page): Promise<void> {
  try {
    await page.waitForFunction(() => (window as unknown as { heardLevel(): number }).heardLevel() > 0.01, undefined, {
      ...WAIT,
      polling: 100,
    });
  } catch (error) {
    // What the page was playing, for the failure.
    const playing = await page.evaluate(() =>
      [...document.querySelectorAll<HTMLAudioElement>('[data-voice-output] audio')].map((element) => {
        const stream = element.srcObject instanceof MediaStream ? element.srcObject : null;
        return { paused: element.paused, tracks: stream?.getAudioTracks().map((track) => `${track.readyState}/muted=${track.muted}`) };
      }),
    );
    const connections = await page.evaluate(() => (window as unknown as { connectionReport(): unknown }).connectionReport());
    throw new Error(`${String(error)}\nplaying: ${JSON.stringify(playing)}\nconnections: ${JSON.stringify(connections)}`);
  }
}

/**
 * `serviceEnv` adds to the service's environment; `ringSeconds` is how long
 * a call rings (long by default, so only the development clock ends a ring).
 */
export async function startCallsRig(options: { serviceEnv?: Record<string, string>; ringSeconds?: number } = {}): Promise<CallsRig> {
  const parts: { media?: MediaServer; service?: RunningService; proxy?: OriginProxy; browser?: Browser } = {};
  const contexts: BrowserContext[] = [];
  const close = async () => {
    for (const context of contexts) await context.close().catch(() => undefined);
    await parts.browser?.close();
    await parts.proxy?.close();
    await parts.service?.stop();
    if (parts.media) await stopMedia(parts.media);
  };
  try {
    parts.media = await startMediaServer();
    const mediaHost = new URL(parts.media.url).host;
    parts.service = await startService(
      [
        '--seed', 'demo',
        '--demo-password', PASSWORD,
        '--media-url', parts.media.url,
        '--media-api-key', apiKey,
        '--media-api-secret', apiSecret,
        '--call-ring-seconds', String(options.ringSeconds ?? 900),
        // Access tokens outlive a development clock moved past the end of ringing.
        '--access-ttl', '86400',
      ],
      undefined,
      options.serviceEnv,
    );
    parts.proxy = await startOriginProxy({ ...proxyRoutes(parts.service), [mediaHost]: Number(new URL(parts.media.url).port) });
    parts.browser = await chromium.launch({
      executablePath: process.env.OSTREL_CHROMIUM ?? '/usr/bin/chromium',
      headless: true,
      args: [
        '--headless',
        ...CHROMIUM_FLAGS,
        `--proxy-server=http://127.0.0.1:${parts.proxy.port}`,
        '--proxy-bypass-list=<-loopback>',
        '--use-fake-device-for-media-stream',
        '--use-fake-ui-for-media-stream',
        '--autoplay-policy=no-user-gesture-required',
        '--allow-loopback-in-peer-connection',
        '--disable-features=WebRtcHideLocalIpsWithMdns',
      ],
    });
  } catch (error) {
    await close();
    throw error;
  }
  const { service, media, proxy, browser } = parts as Required<typeof parts>;

  return {
    service,
    media,
    proxy,
    browser,
    async signIn(name, contextOptions) {
      const user = PEOPLE[name];
      // The service hands out the media server's own address, which the
      // page's policy (built for the configured media origin) does not name.
      const context = await browser.newContext({ locale: 'ru-RU', bypassCSP: true, ...contextOptions });
      contexts.push(context);
      await context.addInitScript(installAudioMeter);
      const page = await context.newPage();
      page.on('pageerror', (error) => console.log(`[${name}] ${error.message}`));
      page.on('console', (message) => {
        if (message.type() === 'error' || message.type() === 'warning') console.log(`[${name}] ${message.type()}: ${message.text().slice(0, 300)}`);
      });
      await page.goto(webUrl('/login/'));
      await signIn(page, service, user);
      await page.waitForURL((url) => url.pathname.startsWith('/app'), WAIT);
      const token = await tokenViaApi(service, user);
      const me = await serviceCall<{ id: string }>(service, 'GET', '/v1/me', { token });
      expect(me.status).toBe(200);
      return { user, id: me.body.id, token, context, page };
    },
    async conversation(owner, others) {
      const made = await serviceCall<{ id: string }>(service, 'POST', '/v1/conversations', {
        token: owner.token,
        body: { participantIds: others.map((other) => other.id) },
      });
      expect(made.status, JSON.stringify(made.body)).toBeLessThan(300);
      return made.body.id;
    },
    close,
  };
}

/** The button of that exact name on the page. */
export const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });

/** Opens a conversation's chat in the person's workspace. */
export async function openChat(person: Person, channelId: string): Promise<void> {
  await person.page.goto(webUrl(`/app/?channelId=${channelId}&mode=chat`));
  await person.page.getByRole('log').waitFor(WAIT);
}

/** The incoming-call card, named after the caller. */
export const incomingCard = (page: Page, caller: Person) =>
  page.getByRole('dialog', { name: caller.user.displayName, exact: true });
