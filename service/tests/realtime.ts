// The realtime gateway as a test sees it through the official socket.io
// client: connecting with a token, and waiting for one event.
import { io, type Socket } from 'socket.io-client';
import type { Service } from './harness';

/** The sockets a suite opens, closed together at its end. */
export class Sockets {
  private readonly opened: Socket[] = [];

  /** Connects to the realtime namespace with the token; a refused connect rejects. */
  connect(service: Service, token: string | undefined): Promise<Socket> {
    const socket = io(`${service.base}/realtime`, { auth: { token }, reconnection: false, forceNew: true });
    this.opened.push(socket);
    return new Promise((resolve, reject) => {
      socket.once('connect', () => resolve(socket));
      socket.once('connect_error', reject);
    });
  }

  closeAll(): void {
    for (const socket of this.opened.splice(0)) socket.close();
  }
}

/** The next `event` on the socket whose payload `matches`; rejects after 10 s. */
export function nextEvent<T = any>(socket: Socket, event: string, matches: (payload: T) => boolean = () => true): Promise<T> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${event} within 10 s`)), 10000);
    const listener = (payload: T) => {
      if (!matches(payload)) return;
      clearTimeout(timer);
      socket.off(event, listener);
      resolve(payload);
    };
    socket.on(event, listener);
  });
}
