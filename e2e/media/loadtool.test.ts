// The load tool against ostrel-media: participants on webrtcbin, no browser.
// Every participant publishes Opus and must receive every other's track over
// its one subscriber connection, which checks the forwarding paths of a room
// (publisher to tee to many subscriber connections, each carrying several
// tracks) without Chromium.
import { spawn } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { apiKey, apiSecret, startMediaServer, type MediaServer } from './harness';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const toolBin = process.env.OSTREL_MEDIA_LOAD_BIN ?? join(repoRoot, 'build/media/ostrel-media-load');

interface LoadResult {
  participants: number;
  forwarded_streams: number;
  streams_delivering: number;
  min_stream_packets_s: number;
  errors: number;
}

function runTool(args: string[]): Promise<{ code: number | null; result?: LoadResult; stderr: string }> {
  return new Promise((done, fail) => {
    const child = spawn(toolBin, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.on('error', fail);
    child.on('exit', (code) => {
      const line = stdout.split('\n').find((l) => l.startsWith('RESULT '));
      done({ code, stderr, result: line ? JSON.parse(line.slice('RESULT '.length)) : undefined });
    });
  });
}

describe('load tool against ostrel-media', () => {
  let server: MediaServer;
  beforeAll(async () => {
    server = await startMediaServer();
  });
  afterAll(async () => {
    await server?.stop();
  });

  it('forwards every participant\'s audio to every other participant', async () => {
    const port = new URL(server.url).port;
    const run = await runTool([
      '--port', port, '--api-key', apiKey, '--api-secret', apiSecret,
      '--participants', '3', '--room', 'load-smoke', '--window', '2',
    ]);
    expect(run.result, run.stderr).toBeDefined();
    expect(run.result).toMatchObject({ participants: 3, forwarded_streams: 6, streams_delivering: 6, errors: 0 });
    // Opus at 20 ms frames is 50 packets a second; a stream that only trickles is not forwarded.
    expect(run.result!.min_stream_packets_s).toBeGreaterThan(25);
    expect(run.code, run.stderr).toBe(0);
  });

  it('refuses a participant whose token is signed with another secret', async () => {
    const port = new URL(server.url).port;
    const run = await runTool([
      '--port', port, '--api-key', apiKey, '--api-secret', 'not-the-secret-not-the-secret-xx',
      '--participants', '2', '--window', '1',
    ]);
    expect(run.code).not.toBe(0);
    expect(run.stderr).toMatch(/signalling closed|handshake/);
  });
});
