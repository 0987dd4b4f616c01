// Stands in for the realtime gateway on the benchmark page: the page script
// delivers events itself.
import type { GatewayConnection, GatewayHandler } from '../../client/core/gateway';

const handlers = new Map<string, Set<GatewayHandler>>();

const connection: GatewayConnection = {
  connected: true,
  on(event, handler) {
    if (!handlers.has(event)) handlers.set(event, new Set());
    handlers.get(event)!.add(handler);
  },
  off(event, handler) {
    handlers.get(event)?.delete(handler);
  },
  emit() {},
  close() {},
};

export function connectGateway(): GatewayConnection {
  return connection;
}

export function currentGateway(): GatewayConnection | undefined {
  return connection;
}

export function deliver(event: string, payload: unknown): void {
  for (const handler of [...(handlers.get(event) ?? [])]) handler(payload);
}
