import { io, type Socket } from 'socket.io-client';
import { getAccessToken, renewAccessToken } from './api';
import { API_ORIGIN } from './config';

// The one realtime connection of the page. Screens call `connectGateway()`,
// register handlers with `on`, and remove them with `off` when they go.
// Handlers live here, not on the socket, so they survive when the workspace
// replaces the connection (sign-out, user reload): the new socket feeds the
// same handlers.

export const GATEWAY_NAMESPACE = '/realtime';

/**
 * The library's own back-off gives the reconnection policy after a lost
 * transport: 800 ms doubling to 30 s, ±50 %, no limit; `timeout` bounds the
 * opening of the transport.
 */
export const GATEWAY_OPTIONS = {
  reconnection: true,
  reconnectionAttempts: Infinity,
  reconnectionDelay: 800,
  reconnectionDelayMax: 30000,
  randomizationFactor: 0.5,
  timeout: 20000,
} as const;

/** Delay before the gateway reconnects after the service rejected the token. */
export const AUTH_ERROR_RECONNECT_MS = 500;

/**
 * The delay before attempt `attempt` (from 0), as the library's back-off
 * computes it: 800 ms × 2^n, moved by up to half either way, at most 30 s.
 * Used for the attempts the library does not retry by itself: a refused or
 * timed-out namespace connect.
 */
export function reconnectDelay(attempt: number, random = Math.random()): number {
  const base = GATEWAY_OPTIONS.reconnectionDelay * 2 ** attempt;
  const deviation = Math.floor(random * GATEWAY_OPTIONS.randomizationFactor * base);
  const delay = Math.floor(random * 10) % 2 === 0 ? base - deviation : base + deviation;
  return Math.floor(Math.min(delay, GATEWAY_OPTIONS.reconnectionDelayMax));
}

export type GatewayHandler = (payload?: unknown) => void;

export interface GatewayConnection {
  /** True while the namespace connection is established. */
  readonly connected: boolean;
  /** Adds a handler; `connect` and `disconnect` are reported like events. */
  on(event: string, handler: GatewayHandler): void;
  /** Removes a handler added with `on`. */
  off(event: string, handler: GatewayHandler): void;
  /** Sends an event; while not connected it is queued and sent in order on the next connect. */
  emit(event: string, payload?: unknown): void;
  /** Closes this connection and forgets it if it is the shared one. */
  close(): void;
}

// event name -> handlers, shared by every connection the page ever makes
const handlers = new Map<string, Set<GatewayHandler>>();

function dispatch(event: string, payload?: unknown): void {
  const set = handlers.get(event);
  if (!set) return;
  // A copy, so a handler that removes itself does not skip the next one.
  for (const handler of [...set]) {
    try {
      if (payload === undefined) handler();
      else handler(payload);
    } catch (error) {
      console.error(`gateway handler for "${event}" failed`, error);
    }
  }
}

function addHandler(event: string, handler: GatewayHandler): void {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  set.add(handler);
}

function removeHandler(event: string, handler: GatewayHandler): void {
  const set = handlers.get(event);
  if (!set) return;
  set.delete(handler);
  if (set.size === 0) handlers.delete(event);
}

class Connection implements GatewayConnection {
  readonly socket: Socket;
  private closed = false;
  // The pending retry of our own (after a refusal, a timed-out namespace
  // connect, or `auth:error`) and the failed attempts counted for its back-off.
  private retry: ReturnType<typeof setTimeout> | undefined;
  private failedAttempts = 0;
  // Bounds the namespace connect once the transport is open.
  private attemptTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(url: string) {
    this.socket = io(url, {
      ...GATEWAY_OPTIONS,
      autoConnect: false,
      // One manager per connection: a replaced connection never shares
      // its transport with the one that follows.
      forceNew: true,
      auth: { token: getAccessToken() ?? null },
    });
    this.socket.on('connect', () => {
      this.endAttempt();
      this.failedAttempts = 0;
      dispatch('connect');
    });
    this.socket.on('disconnect', () => {
      this.endAttempt();
      dispatch('disconnect');
    });
    this.socket.on('connect_error', () => {
      // While the library still holds the socket it retries by itself (a
      // transport that did not open); otherwise the service refused the
      // namespace connect, most often for a token that expired meanwhile.
      if (this.closed || this.socket.active) return;
      this.endAttempt();
      void this.renewAndRetry();
    });
    // The transport opened and the namespace connect is on its way.
    this.socket.io.on('open', () => this.startAttempt());
    this.socket.onAny((event: string, payload?: unknown) => {
      if (event === 'auth:expiring') void this.renewAndReconnect();
      else if (event === 'auth:error') void this.renewAndRetry(AUTH_ERROR_RECONNECT_MS);
      dispatch(event, payload);
    });
  }

  get connected(): boolean {
    return !this.closed && this.socket.connected;
  }

  get isClosed(): boolean {
    return this.closed;
  }

  on(event: string, handler: GatewayHandler): void {
    addHandler(event, handler);
  }

  off(event: string, handler: GatewayHandler): void {
    removeHandler(event, handler);
  }

  emit(event: string, payload?: unknown): void {
    // A closed socket would buffer forever; its queue has nowhere to go.
    if (this.closed) return;
    if (payload === undefined) this.socket.emit(event);
    else this.socket.emit(event, payload);
  }

  /** Starts connecting with the current token unless already connected or on the way. */
  ensureConnecting(): void {
    if (this.closed || this.socket.connected) return;
    this.setToken(getAccessToken());
    // `active` means the library is connecting or waiting to reconnect: the
    // pending attempt reads the new payload, and a second connect() would
    // send a second namespace request. A retry of our own is brought forward.
    if (!this.socket.active) {
      clearTimeout(this.retry);
      this.retry = undefined;
      this.socket.connect();
    }
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.retry);
    this.endAttempt();
    this.socket.disconnect();
    this.socket.offAny();
    this.socket.off();
    this.socket.io.off('open');
    if (shared === this) shared = undefined;
  }

  private setToken(token: string | null | undefined): void {
    this.socket.auth = { token: token ?? null };
  }

  private startAttempt(): void {
    this.endAttempt();
    this.attemptTimer = setTimeout(() => {
      this.attemptTimer = undefined;
      if (this.closed || this.socket.connected) return;
      // No answer to the namespace connect: give the attempt up and try again later.
      this.socket.disconnect();
      this.retryLater();
    }, GATEWAY_OPTIONS.timeout);
  }

  private endAttempt(): void {
    clearTimeout(this.attemptTimer);
    this.attemptTimer = undefined;
  }

  /** Connects again after `delay`, or after the back-off of the failed attempts so far. */
  private retryLater(delay = reconnectDelay(this.failedAttempts++)): void {
    clearTimeout(this.retry);
    this.retry = setTimeout(() => {
      this.retry = undefined;
      if (!this.closed && !this.socket.connected && !this.socket.active) this.socket.connect();
    }, delay);
  }

  private async renewAndReconnect(): Promise<void> {
    if ((await renewAccessToken()) !== 'renewed' || this.closed) return;
    this.setToken(getAccessToken());
    this.socket.disconnect();
    this.socket.connect();
  }

  /**
   * After the service turned the token away: renew it through the request
   * pipeline and connect again. Without an answer from the renewal the attempts
   * go on with the back-off; they stop only when the service refuses the
   * renewal (the session is over) or the session changed meanwhile.
   */
  private async renewAndRetry(delay?: number): Promise<void> {
    const outcome = await renewAccessToken();
    if (this.closed) return;
    if (outcome === 'renewed') {
      this.setToken(getAccessToken());
      this.retryLater(delay);
    } else if (outcome === 'unavailable') {
      this.retryLater();
    }
  }
}

let shared: Connection | undefined;

/**
 * The shared gateway connection: created on first use, and asked to connect
 * (with the current access token) whenever it is not connected. Never waits.
 */
export function connectGateway(): GatewayConnection {
  if (!shared) shared = new Connection(API_ORIGIN + GATEWAY_NAMESPACE);
  shared.ensureConnecting();
  return shared;
}

/**
 * The shared connection if there is one, never making one: for what must not
 * outlive the workspace's connection (an unsubscribe or a typing stop sent
 * while a screen goes away, or after the connection was replaced).
 */
export function currentGateway(): GatewayConnection | undefined {
  return shared;
}

/** Closes the shared connection and forgets it; the next `connectGateway` makes a new one. */
export function closeGateway(): void {
  shared?.close();
}

/** The socket.io socket under the shared connection, for tests and diagnostics. */
export function currentGatewaySocket(): Socket | undefined {
  return shared?.socket;
}
