import { useEffect } from 'react';
import type { ApiError } from '../core/api';
import { connectGateway } from '../core/gateway';
import { dropCachedEntry, flushOutbox, prependToDraft, type OutboxEntry } from '../core/offline';
import type { Message } from '../core/protocol';
import { isRefusal, postMessage } from './sending';

// The outbox: messages the composer could not post wait in the offline store
// and are posted again on every gateway connect. The workspace starts it once
// for the signed-in user (`startOutbox`); screens hear what it achieves through
// `on`/`off`, per message, so every channel's outcome reaches whoever shows
// that channel.

/** A queued message the service refused: it left the outbox. */
export interface Refusal {
  entry: OutboxEntry;
  error: ApiError;
}

export interface OutboxEvents {
  /** The service created a queued message (the answer to its post). */
  sent: (message: Message) => void;
  /**
   * The service refused a queued message. A handler that put the text back in
   * front of the user answers true; when none does, the text goes back into
   * the draft of its channel.
   */
  refused: (refusal: Refusal) => boolean | void;
}

type OutboxEvent = keyof OutboxEvents;

const listeners: { [E in OutboxEvent]: Set<OutboxEvents[E]> } = { sent: new Set(), refused: new Set() };

export function on<E extends OutboxEvent>(event: E, handler: OutboxEvents[E]): void {
  listeners[event].add(handler);
}

export function off<E extends OutboxEvent>(event: E, handler: OutboxEvents[E]): void {
  listeners[event].delete(handler);
}

function reportSent(message: Message): void {
  for (const handler of [...listeners.sent]) {
    try {
      handler(message);
    } catch (error) {
      console.error('outbox "sent" handler failed', error);
    }
  }
}

function reportRefused(refusal: Refusal): void {
  let taken = false;
  for (const handler of [...listeners.refused]) {
    try {
      if (handler(refusal) === true) taken = true;
    } catch (error) {
      console.error('outbox "refused" handler failed', error);
    }
  }
  const { channelId, clientId, content } = refusal.entry;
  // Shown nowhere: the text waits in its channel's draft, so it is never lost.
  if (!taken && content !== '') void prependToDraft(channelId, content).catch(() => undefined);
  // A cached copy would show it as still waiting when the channel opens offline.
  void dropCachedEntry(channelId, clientId).catch(() => undefined);
}

/**
 * Posts the whole outbox in order. An entry the service refuses leaves the
 * outbox (it would be refused for ever) and is reported with its text; any
 * other failure keeps the entry for the next flush. Created messages are
 * reported too, so an open timeline need not wait for the gateway's copy.
 */
export function flush(): Promise<void> {
  return flushOutbox(async (entry) => {
    let message: Message;
    try {
      message = await postMessage(entry.channelId, entry.clientId, entry.content, [], false);
    } catch (error) {
      if (isRefusal(error)) {
        reportRefused({ entry, error });
        return;
      }
      throw error;
    }
    if (message && typeof message === 'object') reportSent(message);
  }).catch(() => undefined);
}

const channelTurns = new Map<string, Promise<unknown>>();

/**
 * Runs `task` once every earlier task of the channel has settled. The composer
 * sends (or queues) each message in its channel's turn, so a message never
 * overtakes an earlier one that is still on its way or waits in the outbox.
 */
export function inChannelTurn<T>(channelId: string, task: () => Promise<T>): Promise<T> {
  const previous = channelTurns.get(channelId) ?? Promise.resolve();
  const run = previous.then(task, task);
  const settled = run.catch(() => undefined);
  channelTurns.set(channelId, settled);
  void settled.then(() => {
    if (channelTurns.get(channelId) === settled) channelTurns.delete(channelId);
  });
  return run;
}

/** Forgets the turns of a session that ended: the next one never waits behind its sends. */
export function forgetChannelTurns(): void {
  channelTurns.clear();
}

/** Flushes on every gateway connect, and at once when connected; answers the stop. */
export function startOutbox(): () => void {
  const gateway = connectGateway();
  const onConnect = () => void flush();
  gateway.on('connect', onConnect);
  if (gateway.connected) onConnect();
  return () => {
    gateway.off('connect', onConnect);
    forgetChannelTurns();
  };
}

/** The workspace's hold on the outbox: flushing runs while `userId` is signed in. */
export function useOutbox(userId: string | null): void {
  useEffect(() => (userId === null ? undefined : startOutbox()), [userId]);
}
