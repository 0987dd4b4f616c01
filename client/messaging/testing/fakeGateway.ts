import type { GatewayConnection, GatewayHandler } from '../../core/gateway';

/** A gateway connection the test drives: it records what the page sends and delivers events on demand. */
export class FakeGateway implements GatewayConnection {
  connected = false;
  readonly sent: { event: string; payload: unknown }[] = [];

  /** `handlers` is shared with the connection this one replaced, as the real gateway's handlers outlive a connection. */
  constructor(private readonly handlers = new Map<string, Set<GatewayHandler>>()) {}

  /** The connection that takes this one's place (the workspace replaces it when the user changes): same handlers, nothing sent yet. */
  replacement(): FakeGateway {
    this.connected = false;
    return new FakeGateway(this.handlers);
  }

  on(event: string, handler: GatewayHandler): void {
    if (!this.handlers.has(event)) this.handlers.set(event, new Set());
    this.handlers.get(event)!.add(handler);
  }

  off(event: string, handler: GatewayHandler): void {
    this.handlers.get(event)?.delete(handler);
  }

  emit(event: string, payload?: unknown): void {
    this.sent.push({ event, payload });
  }

  close(): void {
    this.connected = false;
  }

  /** Delivers an event from the service. */
  deliver(event: string, payload?: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler(payload);
  }

  connect(): void {
    this.connected = true;
    this.deliver('connect');
  }

  disconnect(): void {
    this.connected = false;
    this.deliver('disconnect');
  }

  /** The handlers of one event, or of every event. */
  handlerCount(event?: string): number {
    if (event !== undefined) return this.handlers.get(event)?.size ?? 0;
    let count = 0;
    for (const set of this.handlers.values()) count += set.size;
    return count;
  }

  sentOf(event: string): unknown[] {
    return this.sent.filter((item) => item.event === event).map((item) => item.payload);
  }
}
