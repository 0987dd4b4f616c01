// The media server on a free port, access tokens signed as the service will
// sign them, and Chromium pages that load the real livekit-client bundle.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser } from 'playwright-core';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

export const apiKey = 'e2e-key';
export const apiSecret = 'e2e-secret-e2e-secret-e2e-secret';

export interface MediaServer {
  url: string;
  httpUrl: string;
  output: string[];
  pid: number;
  stop(): Promise<void>;
  /** Sends SIGTERM and resolves with how the process ended. */
  terminate(): Promise<{ code: number | null; signal: NodeJS.Signals | null }>;
}

/** A port nobody listens on right now. */
export function freePort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as AddressInfo;
      server.close(() => resolvePort(port));
    });
    server.on('error', reject);
  });
}

/**
 * Starts build/media/ostrel-media (or OSTREL_MEDIA_BIN) and waits for its listening line;
 * on a free port unless one is given (a port chosen earlier, when another process must know it first).
 */
export async function startMediaServer(extraArgs: string[] = [], options: { port?: number } = {}): Promise<MediaServer> {
  const binary = process.env.OSTREL_MEDIA_BIN ?? join(repoRoot, 'build/media/ostrel-media');
  const port = options.port ?? (await freePort());
  const child: ChildProcess = spawn(
    binary,
    ['--port', String(port), '--api-key', apiKey, '--api-secret', apiSecret, '--ice-address', '127.0.0.1', ...extraArgs],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  const output: string[] = [];
  await new Promise<void>((ready, fail) => {
    const onData = (chunk: Buffer) => {
      output.push(chunk.toString());
      if (output.join('').includes('listening on')) ready();
    };
    child.stdout!.on('data', onData);
    child.stderr!.on('data', (chunk: Buffer) => output.push(chunk.toString()));
    child.on('exit', (code) => fail(new Error(`ostrel-media exited with ${code}: ${output.join('')}`)));
  });
  const ended = new Promise<{ code: number | null; signal: NodeJS.Signals | null }>((done) =>
    child.on('exit', (code, signal) => done({ code, signal })),
  );
  const terminate = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    return ended;
  };
  return {
    url: `ws://127.0.0.1:${port}`,
    httpUrl: `http://127.0.0.1:${port}`,
    output,
    pid: child.pid!,
    stop: () => terminate().then(() => undefined),
    terminate,
  };
}

/**
 * Stops the media server and expects it to end by itself, cleanly, within
 * `limitMs`. One that does not is a fault: its threads' stacks go into the
 * failure, then it is killed.
 */
export async function stopPromptly(server: MediaServer, limitMs = 20_000): Promise<{ code: number | null; signal: NodeJS.Signals | null }> {
  const ended = server.terminate();
  let limit: NodeJS.Timeout | undefined;
  const outcome = await Promise.race([ended, new Promise<'stuck'>((done) => (limit = setTimeout(() => done('stuck'), limitMs)))]);
  clearTimeout(limit);
  if (outcome !== 'stuck') return outcome;
  const stacks = spawnSync('gdb', ['-p', String(server.pid), '-batch', '-ex', 'thread apply all bt 12'], { encoding: 'utf8' }).stdout;
  process.kill(server.pid, 'SIGKILL');
  await ended;
  throw new Error(`the media server did not end on SIGTERM; its threads were at:\n${stacks}`);
}

export interface Grant {
  room?: string;
  roomJoin?: boolean;
  roomList?: boolean;
  roomAdmin?: boolean;
  canPublish?: boolean;
  canPublishSources?: string[];
  canSubscribe?: boolean;
  canPublishData?: boolean;
}

const base64url = (data: string | Buffer) => Buffer.from(data).toString('base64url');

/** An HS256 access token in the form the LiveKit server accepts. */
export function accessToken(
  identity: string,
  video: Grant,
  options: { name?: string; secret?: string; key?: string; ttlSeconds?: number; notBefore?: number } = {},
): string {
  const now = Math.floor(Date.now() / 1000);
  const payload = {
    iss: options.key ?? apiKey,
    sub: identity,
    name: options.name ?? identity,
    nbf: options.notBefore ?? now - 5,
    exp: now + (options.ttlSeconds ?? 600),
    video,
  };
  const input = `${base64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }))}.${base64url(JSON.stringify(payload))}`;
  const signature = createHmac('sha256', options.secret ?? apiSecret).update(input).digest();
  return `${input}.${base64url(signature)}`;
}

/**
 * A page function for tests that drive the client directly: plays a remote
 * audio track (Chromium feeds a remote track into Web Audio only while it
 * plays somewhere) and keeps in `state.levels[identity]` the loudest level
 * heard from it since that entry, or the whole `levels`, was last reset. The
 * page resumes `window.meterAudio` once it may play (autoplay rules).
 */
declare global {
  interface Window {
    meterTrack(track: unknown, state: { levels: Record<string, number> }, identity: string): void;
    meterAudio: AudioContext;
  }
}
const METER_TRACK = `
window.meterAudio = new AudioContext();
window.meterTrack = (track, state, identity) => {
  document.body.appendChild(track.attach());
  const analyser = window.meterAudio.createAnalyser();
  analyser.fftSize = 2048;
  window.meterAudio.createMediaStreamSource(new MediaStream([track.mediaStreamTrack])).connect(analyser);
  const samples = new Float32Array(analyser.fftSize);
  setInterval(() => {
    analyser.getFloatTimeDomainData(samples);
    let sum = 0;
    for (const v of samples) sum += v * v;
    state.levels[identity] = Math.max(state.levels[identity] ?? 0, Math.sqrt(sum / samples.length));
  }, 50);
};`;

/** Serves an empty page with the client bundle from node_modules and `window.meterTrack`, on a free port. */
export async function startPageServer(): Promise<{ url: string; close(): Promise<void> }> {
  const bundle = readFileSync(join(repoRoot, 'node_modules/livekit-client/dist/livekit-client.umd.js'));
  const server: Server = createServer((req, res) => {
    if (req.url === '/livekit-client.umd.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(bundle);
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(`<!doctype html><html><head><script src="/livekit-client.umd.js"></script><script>${METER_TRACK}</script></head><body></body></html>`);
  });
  await new Promise<void>((ready) => server.listen(0, '127.0.0.1', ready));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.OSTREL_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
      '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
    ],
  });
}

/** What a test file of rooms in Chromium runs against: the media server, the page server and the browser. */
export interface RoomRig {
  server: MediaServer;
  pages: { url: string; close(): Promise<void> };
  browser: Browser;
}

export async function openRoomRig(serverArgs: string[] = []): Promise<RoomRig> {
  const server = await startMediaServer(serverArgs);
  const pages = await startPageServer();
  const browser = await launchChromium();
  return { server, pages, browser };
}

/** Closes what was opened of a rig; the server's log is printed when OSTREL_MEDIA_LOG is set. */
export async function closeRoomRig(rig: Partial<RoomRig>): Promise<void> {
  if (process.env.OSTREL_MEDIA_LOG) console.log(rig.server?.output.join(''));
  await rig.browser?.close();
  await rig.pages?.close();
  await rig.server?.stop();
}
