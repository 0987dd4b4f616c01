// Starts the service in conformance mode (the protocols' reference test
// servers) on a free port, and gives the protocol suites the client pieces
// they share: a WebSocket whose messages queue up until read, and sleep.
import WebSocket from 'ws';

import { launchService, type LogRecord } from '../harness';

export interface ConformanceServer {
  url: string;
  wsUrl: string;
  stop(): Promise<void>;
}

/** The reference servers; `env` may lengthen their heartbeat (see the service's gateway options). */
export async function startConformanceServer(env: Record<string, string> = {}): Promise<ConformanceServer> {
  const logs: LogRecord[] = [];
  const { child, listening, exited } = await launchService(['--conformance', '--conformance-port', '0'], logs, env);
  const port = listening.conformance;
  if (typeof port !== 'number') throw new Error(`no conformance port in ${JSON.stringify(listening)}`);
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    wsUrl: url.replace('http', 'ws'),
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

export function sleep(delay: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, delay));
}

type Message = string | ArrayBuffer;

/**
 * A WebSocket client that keeps every message until a test reads it: several
 * packets often arrive in one TCP segment, and a listener added after the
 * first one was read would miss the next.
 */
export class TestSocket {
  readonly ws: WebSocket;
  private readonly queue: Message[] = [];
  private readonly readers: ((message: Message) => void)[] = [];
  private readonly closed: Promise<void>;
  private readonly opened: Promise<void>;

  constructor(url: string) {
    this.ws = new WebSocket(url);
    this.ws.binaryType = 'arraybuffer';
    // Refused handshakes end in an error followed by a close; the close is what tests wait for.
    this.ws.on('error', () => {});
    this.ws.on('message', (data: ArrayBuffer, isBinary: boolean) => {
      // binaryType "arraybuffer" gives text frames as bytes as well.
      const message: Message = isBinary ? data : Buffer.from(data).toString('utf8');
      const reader = this.readers.shift();
      if (reader) reader(message);
      else this.queue.push(message);
    });
    this.opened = new Promise((resolve) => this.ws.once('open', () => resolve()));
    this.closed = new Promise((resolve) => this.ws.once('close', () => resolve()));
  }

  /** The next message, in order of arrival. */
  nextMessage(): Promise<Message> {
    const queued = this.queue.shift();
    if (queued !== undefined) return Promise.resolve(queued);
    return new Promise((resolve) => this.readers.push(resolve));
  }

  /** Waits for "open", "close" or the next "message" (as an event with its data). */
  async waitFor(eventType: 'open' | 'close' | 'message'): Promise<{ data: Message }> {
    if (eventType === 'message') return { data: await this.nextMessage() };
    await (eventType === 'open' ? this.opened : this.closed);
    return { data: '' };
  }

  send(data: string | Uint8Array): void {
    this.ws.send(data);
  }

  close(): void {
    this.ws.close();
  }
}
