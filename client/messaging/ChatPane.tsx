import { lazy, memo, Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { api } from '../core/api';
import { connectGateway, currentGateway } from '../core/gateway';
import { addCachedEntry, readCachedMessages } from '../core/offline';
import { writeCache } from './cacheWriter';
import { recentTimeline, rememberTimeline } from './recentTimelines';
import { MAX_PAGE_SIZE, type Message } from '../core/protocol';
import { AttachmentView } from './AttachmentViews';
import { Avatar } from './Avatar';
import type { ChatPaneProps } from './chatPaneProps';
import { Composer, type ComposerTimeline } from './Composer';
import { formatDayDivider, formatMessageTime } from './dates';
import { MessageText } from './MessageText';
import { markChannelRead } from './readState';
import * as outbox from './outbox';
import {
  TIMELINE_WINDOW,
  confirms,
  holdsConfirmed,
  keepShown,
  kindOf,
  layoutRows,
  markDeleted,
  mergeCreated,
  pictureIds,
  prependOlder,
  replaceConfirmed,
  replaceUpdated,
  type TimelineEntry,
} from './timeline';

// The group dialogs load when first opened, keeping the workspace's first load small.
const GroupEditor = lazy(() => import('./GroupEditor').then((module) => ({ default: module.GroupEditor })));
const ParticipantPicker = lazy(() =>
  import('./ParticipantPicker').then((module) => ({ default: module.ParticipantPicker })),
);

export type ConnectionState = 'online' | 'reconnecting' | 'offline';

export const HISTORY_PAGE = 50;
/** Closer to the bottom than this counts as being at the bottom. */
export const STICK_DISTANCE_PX = 80;
/** Closer to the top than this asks for older messages. */
const OLDER_DISTANCE_PX = 120;

const CALL_FAILED = 'Не удалось начать звонок';

const CONNECTION_TEXT: Record<ConnectionState, string> = {
  online: 'На связи',
  offline: 'Офлайн: текст сохранится',
  reconnecting: 'Переподключение',
};

const historyPath = (channelId: string, query: string) =>
  `/channels/${encodeURIComponent(channelId)}/messages?${query}`;

/** The text of an entry (its head may come or go when older messages join its block). */
function findEntryElement(view: HTMLElement, id: string): HTMLElement | null {
  for (const element of view.querySelectorAll<HTMLElement>('[data-message-id]')) {
    if (element.dataset.messageId === id) return element.querySelector<HTMLElement>('.ostrel-message-body') ?? element;
  }
  return null;
}

/** Where an element stands from the top of the scrolling view, in pixels. */
function offsetIn(view: HTMLElement, element: HTMLElement): number {
  return element.getBoundingClientRect().top - view.getBoundingClientRect().top;
}

function isMessage(payload: unknown): payload is Message {
  if (payload === null || typeof payload !== 'object') return false;
  const message = payload as Partial<Message>;
  return (
    typeof message.id === 'string' &&
    typeof message.channelId === 'string' &&
    typeof message.clientId === 'string' &&
    typeof message.sequence === 'number' &&
    Number.isFinite(message.sequence)
  );
}

function asMessageList(value: unknown): Message[] {
  return Array.isArray(value) ? value.filter(isMessage) : [];
}

/** A loaded list with the pending entries it does not confirm appended. */
function withPending(
  list: readonly TimelineEntry[],
  pending: readonly TimelineEntry[],
  ownUserId: string | null,
): TimelineEntry[] {
  return [...list, ...pending.filter((entry) => !list.some((message) => confirms(message, entry, ownUserId)))];
}

/** The chat of a text channel or a conversation: header, timeline, typing line and composer. */
export function ChatPane(props: ChatPaneProps) {
  const {
    channelId,
    userId,
    title,
    topic,
    isConversation,
    isGroup,
    groupIconAssetId,
    onCall,
    callActive,
    onConversationChanged,
    onBack,
  } = props;

  const [shownChannel, setShownChannel] = useState<string | null>(null);
  const [entries, setEntries] = useState<TimelineEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [typing, setTyping] = useState<ReadonlySet<string>>(new Set());
  const [connection, setConnection] = useState<ConnectionState>('reconnecting');
  const [error, setError] = useState<string | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  // The conversation whose call start is on its way: the busy button belongs to it alone.
  const [callingIn, setCallingIn] = useState<string | null>(null);
  const calling = callingIn === channelId;
  const [editorOpen, setEditorOpen] = useState(false);

  const openChannel = useRef(channelId);
  const entriesRef = useRef<TimelineEntry[]>([]);
  const scroller = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const settling = useRef(true);
  const pendingPictures = useRef(new Set<string>());
  const hasOlder = useRef(false);
  const hasNewer = useRef(false);
  const pagingBusy = useRef(false);
  // The entry that was first in view before older messages were put above it, and where it was.
  const keepPosition = useRef<{ id: string; offset: number } | null>(null);
  const loadingRef = useRef(true);
  const userRef = useRef(userId);
  userRef.current = userId;
  const lastScrollTop = useRef(0);
  /**
   * Pinned to the newest message, the browser's scroll anchoring is off: messages
   * cut off above then simply leave, instead of the view being shifted up to
   * follow what was in sight. A reader further up keeps anchoring, so pictures
   * and older messages loading above do not move the text being read.
   */
  const pin = useCallback((pinned: boolean) => {
    stick.current = pinned;
    if (scroller.current) scroller.current.style.overflowAnchor = pinned ? 'none' : 'auto';
  }, []);

  /**
   * Makes a list the timeline of a channel, if that channel is still open. The
   * cache is written only once the channel's history (or cache) has loaded: a
   * list made before is not the channel's and would wipe what is cached.
   */
  const commit = useCallback((channel: string, next: TimelineEntry[], cache: boolean) => {
    if (openChannel.current !== channel) return;
    entriesRef.current = next;
    setEntries(next);
    if (hasNewer.current || loadingRef.current) return;
    rememberTimeline(userRef.current, channel, next, HISTORY_PAGE);
    if (cache) writeCache(channel, next);
  }, []);

  const jumpToBottom = useCallback(() => {
    const view = scroller.current;
    if (view) view.scrollTop = view.scrollHeight;
  }, []);

  // --- opening a channel ---------------------------------------------------
  // Before the browser paints: a remembered timeline then replaces the old
  // channel's in the same frame, without a frame of placeholders between.
  useLayoutEffect(() => {
    openChannel.current = channelId;
    let open = true;
    const isOpen = () => open && openChannel.current === channelId;

    entriesRef.current = [];
    setEntries([]);
    setShownChannel(channelId);
    setLoading(true);
    loadingRef.current = true;
    pin(true);
    settling.current = true;
    pendingPictures.current = new Set();
    hasOlder.current = false;
    hasNewer.current = false;
    pagingBusy.current = false;
    keepPosition.current = null;
    setTyping(new Set());
    setPickerOpen(false);
    setEditorOpen(false);
    setError(null);
    // A channel open a short while ago shows its newest messages at once; its
    // history replaces them when it answers. Until then nothing is cached.
    const recent = recentTimeline(userRef.current, channelId);
    if (recent) {
      entriesRef.current = [...recent];
      setEntries(entriesRef.current);
      pendingPictures.current = pictureIds(recent);
      hasOlder.current = recent.length >= HISTORY_PAGE;
      setLoading(false);
    }

    const settleLoading = () => {
      if (!isOpen()) return;
      loadingRef.current = false;
      setLoading(false);
    };
    /** The pictures of a loaded list but those already drawn from the remembered one. */
    const stillLoadingPictures = (list: readonly Message[]) => {
      const drawn = pictureIds(entriesRef.current);
      for (const id of pendingPictures.current) drawn.delete(id);
      const pending = pictureIds(list);
      for (const id of drawn) pending.delete(id);
      if (pending.size === 0) settling.current = false;
      return pending;
    };
    /** A loaded list, with the messages sent while it loaded kept at its end. */
    const withPendingOf = (list: TimelineEntry[]) =>
      withPending(list, entriesRef.current.filter((entry) => entry.pending), userRef.current);
    const loadHistory = () =>
      api<unknown>(historyPath(channelId, `limit=${HISTORY_PAGE}`))
        .then(
          (answer) => {
            if (!isOpen()) return;
            const history = keepShown(entriesRef.current, asMessageList(answer));
            pendingPictures.current = stillLoadingPictures(history);
            hasOlder.current = history.length >= HISTORY_PAGE;
            loadingRef.current = false;
            commit(channelId, withPendingOf(history), true);
            const newest = history.at(-1);
            if (newest) void markChannelRead(channelId, newest.sequence);
          },
          async () => {
            const cached = await readCachedMessages(channelId).catch(() => undefined);
            if (!isOpen() || !cached) return;
            const list = asMessageList(cached) as TimelineEntry[];
            pendingPictures.current = stillLoadingPictures(list);
            commit(channelId, withPendingOf(list), false);
          },
        )
        .finally(settleLoading);

    const gateway = connectGateway();
    // A flushed message is confirmed by its answer at once, without waiting for the gateway's copy.
    const onSent = (message: Message) => {
      if (!isOpen() || !isMessage(message) || message.channelId !== channelId) return;
      if (!holdsConfirmed(entriesRef.current, message, userRef.current)) return;
      commit(channelId, mergeCreated(entriesRef.current, message, userRef.current), true);
    };
    /**
     * After a reconnection, what was said while the connection was down: page
     * after page until the newest, so the timeline has no hole. A gap longer
     * than the page window is not fetched whole: the newest page replaces the
     * list, and older messages come back by scrolling up as usual.
     */
    const catchUp = async () => {
      const newest = entriesRef.current.filter((entry) => !entry.pending).at(-1);
      if (!newest || hasNewer.current) return;
      const missed: Message[] = [];
      let after = newest.sequence;
      for (;;) {
        const page = asMessageList(
          await api<unknown>(historyPath(channelId, `afterSequence=${after}&limit=${MAX_PAGE_SIZE}`)),
        ).filter((message) => message.channelId === channelId);
        if (!isOpen()) return;
        missed.push(...page);
        if (page.length < MAX_PAGE_SIZE) break;
        if (missed.length >= TIMELINE_WINDOW) {
          const latest = asMessageList(await api<unknown>(historyPath(channelId, `limit=${HISTORY_PAGE}`)));
          if (!isOpen()) return;
          hasOlder.current = true;
          commit(channelId, withPendingOf(latest), true);
          const last = latest.at(-1);
          if (last) void markChannelRead(channelId, last.sequence);
          return;
        }
        after = Math.max(...page.map((message) => message.sequence));
      }
      if (missed.length === 0) return;
      let next = entriesRef.current;
      for (const message of missed) next = mergeCreated(next, message, userRef.current);
      if (next.length > TIMELINE_WINDOW) {
        next = next.slice(next.length - TIMELINE_WINDOW);
        hasOlder.current = true;
      }
      commit(channelId, next, true);
      void markChannelRead(channelId, Math.max(...missed.map((message) => message.sequence)));
    };
    // The subscription goes to the connection that just connected: the
    // workspace replaces its connection when the user changes, and the one
    // this opening began with may be closed by now.
    const subscribe = () => currentGateway()?.emit('channel:subscribe', { channelId });
    const onConnect = () => {
      if (!isOpen()) return;
      setConnection('online');
      subscribe();
      catchUp().catch(() => undefined);
    };
    const onDisconnect = () => {
      setConnection(typeof navigator !== 'undefined' && navigator.onLine === false ? 'offline' : 'reconnecting');
    };
    const onCreated = (payload?: unknown) => {
      if (!isMessage(payload) || payload.channelId !== channelId || !isOpen()) return;
      void markChannelRead(channelId, payload.sequence);
      // While an older stretch is shown, the newest messages are fetched again on the way down.
      const known = holdsConfirmed(entriesRef.current, payload, userRef.current);
      if (hasNewer.current && !known) return;
      if (!known && !stick.current && entriesRef.current.length >= TIMELINE_WINDOW) {
        // A reader far up a full window: the newest are fetched again on the way down.
        hasNewer.current = true;
        return;
      }
      let next = mergeCreated(entriesRef.current, payload, userRef.current);
      if (next.length > TIMELINE_WINDOW && stick.current) {
        next = next.slice(next.length - TIMELINE_WINDOW);
        hasOlder.current = true;
      }
      commit(channelId, next, true);
    };
    const onUpdated = (payload?: unknown) => {
      if (!isMessage(payload) || !isOpen()) return;
      commit(channelId, replaceUpdated(entriesRef.current, payload), false);
    };
    const onDeleted = (payload?: unknown) => {
      const id = payload !== null && typeof payload === 'object' ? (payload as { id?: unknown }).id : undefined;
      if (typeof id !== 'string' || !isOpen()) return;
      commit(channelId, markDeleted(entriesRef.current, id), false);
    };
    const onTyping = (payload?: unknown) => {
      if (payload === null || typeof payload !== 'object' || !isOpen()) return;
      const { userId, active, channelId: typedIn } = payload as { userId?: unknown; active?: unknown; channelId?: unknown };
      if (typeof userId !== 'string' || typeof active !== 'boolean') return;
      if (typeof typedIn === 'string' && typedIn !== channelId) return;
      setTyping((previous) => {
        if (previous.has(userId) === active) return previous;
        const next = new Set(previous);
        if (active) next.add(userId);
        else next.delete(userId);
        return next;
      });
    };

    const handlers: [string, (payload?: unknown) => void][] = [
      ['connect', onConnect],
      ['disconnect', onDisconnect],
      ['message:created', onCreated],
      ['message:updated', onUpdated],
      ['message:deleted', onDeleted],
      ['typing:changed', onTyping],
    ];
    for (const [event, handler] of handlers) gateway.on(event, handler);
    outbox.on('sent', onSent);
    const start = () => {
      loadHistory();
      if (gateway.connected) {
        onConnect();
        // Opening a channel is a moment to try the outbox again, as a connect is.
        void outbox.flush();
      }
    };
    // With a remembered timeline to show, the requests start after its first
    // frame: starting them costs the main thread a few milliseconds that the
    // switch would otherwise wait for. What is said meanwhile comes with the
    // history or the catch-up after subscribing.
    let startFrame = 0;
    let startTimer: ReturnType<typeof setTimeout> | undefined;
    if (recent) {
      startFrame = requestAnimationFrame(() => {
        startTimer = setTimeout(start, 0);
      });
    } else {
      start();
    }

    return () => {
      open = false;
      cancelAnimationFrame(startFrame);
      clearTimeout(startTimer);
      outbox.off('sent', onSent);
      currentGateway()?.emit('channel:unsubscribe', { channelId });
      for (const [event, handler] of handlers) gateway.off(event, handler);
    };
  }, [channelId, commit]);

  const current = shownChannel === channelId;
  const shownEntries = current ? entries : [];
  const showLoading = !current || loading;

  // --- scrolling -----------------------------------------------------------
  useLayoutEffect(() => {
    if (showLoading) return;
    jumpToBottom();
    pin(true);
    if (pendingPictures.current.size === 0) settling.current = false;
  }, [showLoading, jumpToBottom]);

  useLayoutEffect(() => {
    const view = scroller.current;
    if (!view) return;
    const kept = keepPosition.current;
    keepPosition.current = null;
    const anchor = kept ? findEntryElement(view, kept.id) : null;
    if (kept && anchor) view.scrollTop += offsetIn(view, anchor) - kept.offset;
    // Whatever the list change did to the offset (entries cut off above, older
    // ones put there) was not the reader scrolling.
    lastScrollTop.current = view.scrollTop;
  }, [entries]);

  // Rows out of sight are drawn only when they come near the view, and then
  // take their real height (pictures too, when they decode). Pinned to the
  // newest message, the view follows such growth at once, before it is
  // painted; a new message is followed by the smooth scroll below instead.
  const rows = useRef<HTMLDivElement>(null);
  const observedCount = useRef(0);
  useEffect(() => {
    const content = rows.current;
    if (!content || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => {
      const count = entriesRef.current.length;
      const grew = count > observedCount.current;
      observedCount.current = count;
      if (stick.current && !grew) jumpToBottom();
    });
    observer.observe(content);
    return () => observer.disconnect();
  }, [jumpToBottom]);

  const entryCount = shownEntries.length;
  useEffect(() => {
    if (loadingRef.current || settling.current || !stick.current) return;
    const view = scroller.current;
    view?.scrollTo?.({ top: view.scrollHeight, behavior: 'smooth' });
  }, [entryCount]);

  const onPictureSettled = useCallback(
    (id: string) => {
      const wasSettling = settling.current;
      const wasStuck = stick.current;
      if (pendingPictures.current.delete(id) && pendingPictures.current.size === 0) settling.current = false;
      if (wasSettling || wasStuck) {
        requestAnimationFrame(() => {
          jumpToBottom();
          pin(true);
        });
      }
    },
    [jumpToBottom],
  );

  const loadOlder = useCallback(() => {
    const channel = openChannel.current;
    const oldest = entriesRef.current.find((entry) => !entry.pending);
    if (pagingBusy.current || !hasOlder.current || !oldest) return;
    pagingBusy.current = true;
    api<unknown>(historyPath(channel, `limit=${HISTORY_PAGE}&before=${encodeURIComponent(oldest.id)}`))
      .then(
        (answer) => {
          if (openChannel.current !== channel) return;
          const older = asMessageList(answer);
          hasOlder.current = older.length >= HISTORY_PAGE;
          if (older.length === 0) return;
          let next = prependOlder(entriesRef.current, older);
          if (next.length > TIMELINE_WINDOW) {
            // Keep the page bounded: the newest confirmed messages go and come back on the way down.
            const pending = next.filter((entry) => entry.pending);
            next = [...next.filter((entry) => !entry.pending).slice(0, TIMELINE_WINDOW), ...pending];
            hasNewer.current = true;
          }
          const view = scroller.current;
          const anchor = view ? findEntryElement(view, oldest.id) : null;
          if (view && anchor) keepPosition.current = { id: oldest.id, offset: offsetIn(view, anchor) };
          commit(channel, next, false);
        },
        () => undefined,
      )
      .finally(() => {
        if (openChannel.current === channel) pagingBusy.current = false;
      });
  }, [commit]);

  const loadNewest = useCallback(() => {
    const channel = openChannel.current;
    if (pagingBusy.current) return;
    pagingBusy.current = true;
    api<unknown>(historyPath(channel, `limit=${HISTORY_PAGE}`))
      .then(
        (answer) => {
          if (openChannel.current !== channel) return;
          const newest = asMessageList(answer);
          const pending = entriesRef.current.filter((entry) => entry.pending);
          hasNewer.current = false;
          hasOlder.current = newest.length >= HISTORY_PAGE;
          const next = withPending(newest, pending, userRef.current);
          pin(true);
          commit(channel, next, true);
          requestAnimationFrame(jumpToBottom);
        },
        () => undefined,
      )
      .finally(() => {
        if (openChannel.current === channel) pagingBusy.current = false;
      });
  }, [commit, jumpToBottom]);

  const onScroll = () => {
    const view = scroller.current;
    if (!view || settling.current || loadingRef.current) return;
    const distance = view.scrollHeight - view.scrollTop - view.clientHeight;
    const movedUp = view.scrollTop < lastScrollTop.current - 1;
    lastScrollTop.current = view.scrollTop;
    // Only the reader unpins the view: growing content and our own smooth
    // scrolling towards the newest message never move it up.
    if (distance < STICK_DISTANCE_PX) pin(true);
    else if (movedUp) pin(false);
    if (view.scrollTop < OLDER_DISTANCE_PX) loadOlder();
    else if (stick.current && hasNewer.current) loadNewest();
  };

  // --- what the composer does to the timeline ------------------------------
  const composerTimeline: ComposerTimeline = {
    appendPending: (entry) => commit(entry.channelId, [...entriesRef.current, entry], false),
    replace: (message) => {
      if (!holdsConfirmed(entriesRef.current, message, userRef.current)) return;
      commit(message.channelId, replaceConfirmed(entriesRef.current, message, userRef.current), false);
    },
    remove: (channel, clientId) => {
      if (!entriesRef.current.some((entry) => entry.pending && entry.clientId === clientId)) return;
      commit(
        channel,
        entriesRef.current.filter((entry) => !(entry.pending && entry.clientId === clientId)),
        true,
      );
    },
    queued: (entry) => {
      setConnection('offline');
      // The waiting message is kept in its channel's cache too, so it shows when opened offline.
      void addCachedEntry(entry.channelId, entry).catch(() => undefined);
    },
  };

  const heading = isConversation ? title : `#${title}`;

  const call = async () => {
    if (!onCall) return;
    const startedIn = channelId;
    setCallingIn(startedIn);
    try {
      await onCall();
    } catch (failure) {
      // A failure shows only in the conversation that asked.
      if (openChannel.current === startedIn) {
        setError(failure instanceof Error && failure.message ? failure.message : CALL_FAILED);
      }
    } finally {
      setCallingIn((current) => (current === startedIn ? null : current));
    }
  };
  const typingCount = typing.size;

  return (
    <section className="ostrel-chat" aria-label={isConversation ? title : `#${title}`}>
      <header className="ostrel-chat-header">
        <div className="ostrel-chat-title">
          <div className="ostrel-chat-title-line">
            {!isConversation && <span className="ostrel-chat-hash" aria-hidden="true">#</span>}
            <h2>{title}</h2>
            {isConversation && isGroup && (
              <button
                type="button"
                className="ostrel-icon-button"
                aria-label="Переименовать группу"
                title="Переименовать группу"
                onClick={() => setEditorOpen(true)}
              >
                ✎
              </button>
            )}
          </div>
          {topic ? <p className="ostrel-chat-topic">{topic}</p> : null}
        </div>
        <div className="ostrel-chat-actions">
          {isConversation && onCall && (
            <button type="button" disabled={calling} onClick={() => void call()}>
              {calling ? 'Подключаем...' : callActive ? 'Вернуться в звонок' : 'Начать звонок'}
            </button>
          )}
          {isConversation && (
            <button type="button" onClick={() => setPickerOpen(true)}>
              Добавить людей
            </button>
          )}
          {isConversation && onBack && (
            <button type="button" aria-label="Вернуться в навигацию" title="Назад" onClick={onBack}>
              ←
            </button>
          )}
          <span className={`ostrel-connection ostrel-connection-${connection}`}>
            <span className="ostrel-connection-dot" aria-hidden="true" />
            {CONNECTION_TEXT[connection]}
          </span>
        </div>
      </header>

      <div
        ref={scroller}
        className="ostrel-timeline"
        role="log"
        aria-label={`Сообщения канала ${title}`}
        onScroll={onScroll}
      >
        <div ref={rows} className="ostrel-timeline-rows">
          {showLoading ? (
            <div className="ostrel-timeline-placeholders" aria-hidden="true">
              {[0, 1, 2, 3].map((row) => (
                <div key={row} className="ostrel-timeline-placeholder" />
              ))}
            </div>
          ) : shownEntries.length === 0 ? (
            <div className="ostrel-timeline-empty">
              <h3>Начало линии {heading}</h3>
              <p>Первое сообщение задаст направление разговору.</p>
            </div>
          ) : (
            <TimelineRows entries={shownEntries} onPictureSettled={onPictureSettled} />
          )}
        </div>
      </div>

      <div className="ostrel-typing" aria-live="polite">
        {typingCount > 0 ? `${typingCount} участник печатает...` : '\u00a0'}
      </div>

      <Composer
        channelId={channelId}
        title={title}
        isConversation={isConversation}
        gateway={currentGateway}
        timeline={composerTimeline}
        error={error}
        setError={setError}
      />

      <Suspense fallback={null}>
        {pickerOpen && isConversation && (
          <ParticipantPicker
            conversationId={channelId}
            onClose={() => setPickerOpen(false)}
            onAdded={(conversation) => {
              setPickerOpen(false);
              onConversationChanged?.(conversation);
            }}
          />
        )}
        {editorOpen && isConversation && isGroup && (
          <GroupEditor
            conversationId={channelId}
            title={title}
            iconAssetId={groupIconAssetId ?? null}
            onClose={() => setEditorOpen(false)}
            onChanged={(conversation) => onConversationChanged?.(conversation)}
            onError={setError}
          />
        )}
      </Suspense>
    </section>
  );
}

/** The least height of a message row: one line of text continuing a block. */
const SMALLEST_ROW_PX = 26;

/**
 * How many of the newest rows are drawn at once: as many as the window could
 * show at the bottom, where a channel opens, so its first frame is complete
 * even with the shortest rows. Older rows (`distant`) are drawn when scrolled near.
 */
function nearRows(): number {
  return Math.ceil((typeof window === 'undefined' ? 1080 : window.innerHeight) / SMALLEST_ROW_PX);
}

function TimelineRows({
  entries,
  onPictureSettled,
}: {
  entries: readonly TimelineEntry[];
  onPictureSettled: (id: string) => void;
}) {
  const near = nearRows();
  return (
    <>
      {layoutRows(entries).map(({ entry, dayDivider, continuation }, index) => (
        <TimelineRow
          key={entry.pending ? `pending-${entry.clientId}` : entry.id}
          entry={entry}
          dayDivider={dayDivider}
          continuation={continuation}
          distant={entries.length - index > near}
          onPictureSettled={onPictureSettled}
        />
      ))}
    </>
  );
}

/** One entry with its day divider; drawn again only when the entry or its place in a block changes. */
const TimelineRow = memo(function TimelineRow({
  entry,
  dayDivider,
  continuation,
  distant,
  onPictureSettled,
}: {
  entry: TimelineEntry;
  dayDivider: boolean;
  continuation: boolean;
  distant: boolean;
  onPictureSettled: (id: string) => void;
}) {
  // Fixed when the row is first drawn: a row in sight that turned distant
  // would lose its laid-out height for a frame and move what is being read.
  const [drawnDistant] = useState(distant);
  const divider = dayDivider ? (
    <div className="ostrel-day-divider" role="separator">
      <span>{formatDayDivider(entry.createdAt)}</span>
    </div>
  ) : null;
  if (kindOf(entry) !== 'USER') {
    return (
      <>
        {divider}
        <div className="ostrel-system-line" data-message-id={entry.id}>
          <span>{entry.content}</span>
          <time dateTime={entry.createdAt}>{formatMessageTime(entry.createdAt)}</time>
        </div>
      </>
    );
  }
  return (
    <>
      {divider}
      <article
        className={['ostrel-message', continuation && 'continuation', drawnDistant && 'distant'].filter(Boolean).join(' ')}
        data-message-id={entry.id}
        data-client-id={entry.clientId}
      >
        {!continuation && (
          <div className="ostrel-message-head">
            <Avatar name={entry.author?.displayName ?? ''} assetId={entry.author?.avatarAssetId} size={36} />
            <strong className="ostrel-message-author">{entry.author?.displayName}</strong>
            <time dateTime={entry.createdAt}>{formatMessageTime(entry.createdAt)}</time>
          </div>
        )}
        <div className="ostrel-message-body">
          {entry.deletedAt ? (
            <em className="ostrel-message-deleted">Сообщение удалено</em>
          ) : (
            <MessageText content={entry.content ?? ''} />
          )}
          {(entry.attachments ?? []).map((attachment) => (
            <AttachmentView key={attachment.id} attachment={attachment} onSettled={onPictureSettled} />
          ))}
          {entry.pending && <small className="ostrel-message-pending">ожидает отправки</small>}
        </div>
      </article>
    </>
  );
});
