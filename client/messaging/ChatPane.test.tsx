import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { queueMessage, readCachedMessages, readDraft, readUnsent, saveDraft, cacheMessages, setOfflineUser } from '../core/offline';
import { NOT_QUEUED, TYPING_IDLE_MS } from './Composer';
import { forgetChannelTurns, startOutbox } from './outbox';
import { cacheWritesSettled } from './cacheWriter';
import { forgetRecentTimelines } from './recentTimelines';
import { forgetSentReadMarks } from './readState';
import type { Message } from '../core/protocol';
import { installFakeService, type FakeService } from '../core/session/testing/fakeService';
import { ChatPane } from './ChatPane';
import type { ChatPaneProps } from './chatPaneProps';
import { FakeGateway } from './testing/fakeGateway';
import { message, user } from './testing/records';
import { PENDING_SEQUENCE, type TimelineEntry } from './timeline';

// `gateway` null stands for no connection: the workspace closed its own.
const shared = vi.hoisted(() => ({ gateway: null as unknown, opened: 0 }));
vi.mock('../core/gateway', () => ({
  connectGateway: () => {
    if (shared.gateway === null) shared.opened += 1;
    return shared.gateway;
  },
  currentGateway: () => shared.gateway ?? undefined,
}));

const A = 'chan-a';
const B = 'chan-b';
const history = (channel: string) => `GET /channels/${channel}/messages?limit=50`;
const post = (channel: string) => `POST /channels/${channel}/messages`;
const read = (channel: string) => `POST /channels/${channel}/read`;

const ME = user('Я');

let gateway: FakeGateway;
let service: FakeService;
let stopOutbox: () => void = () => undefined;

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
  setOfflineUser(ME.id);
  gateway = new FakeGateway();
  shared.gateway = gateway;
  service = installFakeService({
    [read(A)]: { status: 204 },
    [read(B)]: { status: 204 },
  });
});

afterEach(async () => {
  stopOutbox();
  stopOutbox = () => undefined;
  forgetChannelTurns();
  forgetRecentTimelines();
  forgetSentReadMarks();
  cleanup();
  // A cache write still on its way must not land in the next test's database.
  await cacheWritesSettled();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

/** What the workspace does once for the signed-in user. */
function startTheOutbox() {
  stopOutbox = startOutbox();
}

function renderPane(props: Partial<ChatPaneProps> = {}) {
  const all: ChatPaneProps = { channelId: A, userId: ME.id, title: 'general', isConversation: false, isGroup: false, ...props };
  const view = render(<ChatPane {...all} />);
  return {
    ...view,
    switchTo: (next: Partial<ChatPaneProps>) => view.rerender(<ChatPane {...all} {...next} />),
  };
}

const timeline = () => screen.getByRole('log');
const shownTexts = () =>
  [...timeline().querySelectorAll('.ostrel-message-text')].map((node) => node.textContent);
const composer = () => screen.getByLabelText<HTMLTextAreaElement>('Текст сообщения');

function type(text: string) {
  fireEvent.change(composer(), { target: { value: text } });
}
function pressEnter() {
  fireEvent.keyDown(composer(), { key: 'Enter' });
}
async function send(text: string) {
  type(text);
  pressEnter();
}

/** Answers a route later, when the test says so. */
function deferredRoute() {
  let answer!: (value: { status: number; body?: unknown } | 'network-error') => void;
  const promise = new Promise<{ status: number; body?: unknown } | 'network-error'>((resolve) => {
    answer = resolve;
  });
  return { route: () => promise, answer };
}

describe('the call button of a conversation', () => {
  it('has none in a community channel', () => {
    renderPane({ onCall: vi.fn(async () => undefined) });
    expect(screen.queryByRole('button', { name: 'Начать звонок' })).toBeNull();
  });

  it.each<[string, boolean, string]>([
    ['starts a call', false, 'Начать звонок'],
    ['returns to an active call', true, 'Вернуться в звонок'],
  ])('%s, disabled and "Подключаем..." while the request runs', async (_name, callActive, label) => {
    let settle!: () => void;
    const onCall = vi.fn(() => new Promise<void>((resolve) => (settle = resolve)));
    renderPane({ isConversation: true, onCall, callActive });
    fireEvent.click(screen.getByRole('button', { name: label }));
    const busy = screen.getByRole('button', { name: 'Подключаем...' }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    fireEvent.click(busy);
    expect(onCall).toHaveBeenCalledTimes(1);
    await act(async () => settle());
    expect((screen.getByRole('button', { name: label }) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each<[string, unknown, string]>([
    ['its own message', new Error('Собеседник недоступен'), 'Собеседник недоступен'],
    ['the fixed text without one', new Error(''), 'Не удалось начать звонок'],
  ])('shows a failure in the conversation: %s', async (_name, failure, text) => {
    renderPane({ isConversation: true, onCall: () => Promise.reject(failure) });
    fireEvent.click(screen.getByRole('button', { name: 'Начать звонок' }));
    expect((await screen.findByRole('alert')).textContent).toContain(text);
    expect(screen.getByRole('button', { name: 'Начать звонок' })).toBeTruthy();
  });

  it('belongs to the conversation it started in: another one is free at once, the first is busy again on return', async () => {
    service.set(history(A), { status: 200, body: [] });
    service.set(history(B), { status: 200, body: [] });
    let fail!: (reason: unknown) => void;
    const onCall = vi.fn(() => new Promise<void>((_resolve, reject) => (fail = reject)));
    const { switchTo } = renderPane({ isConversation: true, onCall });
    fireEvent.click(screen.getByRole('button', { name: 'Начать звонок' }));
    expect(screen.getByRole('button', { name: 'Подключаем...' })).toBeTruthy();
    switchTo({ channelId: B, title: 'Вторая беседа' });
    const other = screen.getByRole('button', { name: 'Начать звонок' }) as HTMLButtonElement;
    expect(other.disabled).toBe(false);
    switchTo({});
    expect(screen.getByRole('button', { name: 'Подключаем...' })).toBeTruthy();
    switchTo({ channelId: B, title: 'Вторая беседа' });
    // The first start's failure is not this conversation's.
    await act(async () => fail(new Error('Собеседник недоступен')));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('button', { name: 'Начать звонок' })).toBeTruthy();
  });
});

describe('opening a channel', () => {
  it('shows the history, marks the newest read, subscribes on connect and caches', async () => {
    const messages = [118, 119, 120].map((sequence) => message({ channelId: A, sequence }));
    service.set(history(A), { status: 200, body: messages });
    gateway.connected = true;
    renderPane();
    await waitFor(() => expect(shownTexts()).toEqual(['message 118', 'message 119', 'message 120']));
    expect(service.calls(read(A)).map((request) => request.body)).toEqual([{ sequence: 120 }]);
    expect(gateway.sentOf('channel:subscribe')).toEqual([{ channelId: A }]);
    expect(screen.getByText('На связи')).toBeTruthy();
    await waitFor(async () => expect((await readCachedMessages(A))?.map((entry) => entry.sequence)).toEqual([118, 119, 120]));

    for (const sequence of [121, 122, 123]) {
      act(() => gateway.deliver('message:created', message({ channelId: A, sequence })));
    }
    await waitFor(() =>
      expect(service.calls(read(A)).map((request) => request.body)).toEqual([
        { sequence: 120 },
        { sequence: 121 },
        { sequence: 122 },
        { sequence: 123 },
      ]),
    );
    // Messages of other channels are not shown and not marked.
    act(() => gateway.deliver('message:created', message({ channelId: B, sequence: 9 })));
    expect(shownTexts()).toHaveLength(6);
    expect(service.calls(read(B))).toHaveLength(0);
  });

  it('shows the empty state and sends no read mark for an empty channel', async () => {
    service.set(history(A), { status: 200, body: [] });
    renderPane({ title: 'random' });
    await screen.findByText('Начало линии #random');
    expect(screen.getByText('Первое сообщение задаст направление разговору.')).toBeTruthy();
    expect(service.calls(read(A))).toHaveLength(0);
    expect(screen.getByText('Переподключение')).toBeTruthy();
  });

  it('shows the cache, pending entries labelled, without a read mark when the history fails', async () => {
    const cached: TimelineEntry[] = [
      message({ channelId: A, sequence: 7, content: 'из кэша' }),
      { ...message({ channelId: A, sequence: PENDING_SEQUENCE, content: 'не ушло' }), pending: true },
    ];
    await cacheMessages(A, cached);
    service.set(history(A), 'network-error');
    renderPane();
    await waitFor(() => expect(shownTexts()).toEqual(['из кэша', 'не ушло']));
    expect(screen.getAllByText('ожидает отправки')).toHaveLength(1);
    expect(service.calls(read(A))).toHaveLength(0);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows a channel opened a moment ago at once, then its fresh history; another user sees nothing of it', async () => {
    const older = message({ channelId: A, sequence: 1, content: 'старое' });
    service.set(history(A), { status: 200, body: [older] });
    service.set(history(B), { status: 200, body: [message({ channelId: B, sequence: 1, content: 'в канале B' })] });
    const pane = renderPane();
    await waitFor(() => expect(shownTexts()).toEqual(['старое']));
    pane.switchTo({ channelId: B, title: 'other' });
    await waitFor(() => expect(shownTexts()).toEqual(['в канале B']));

    const fresh = deferredRoute();
    service.set(history(A), fresh.route);
    pane.switchTo({ channelId: A, title: 'general' });
    await waitFor(() => expect(service.calls(history(A))).toHaveLength(2));
    expect(shownTexts()).toEqual(['старое']);
    expect(timeline().querySelector('.ostrel-timeline-placeholder')).toBeNull();
    fresh.answer({ status: 200, body: [older, message({ channelId: A, sequence: 2, content: 'новое' })] });
    await waitFor(() => expect(shownTexts()).toEqual(['старое', 'новое']));

    const stranger = deferredRoute();
    service.set(history(A), stranger.route);
    pane.switchTo({ channelId: B, title: 'other' });
    await waitFor(() => expect(shownTexts()).toEqual(['в канале B']));
    pane.switchTo({ channelId: A, title: 'general', userId: user('Другой').id });
    await waitFor(() => expect(service.calls(history(A))).toHaveLength(3));
    expect(shownTexts()).toEqual([]);
    expect(timeline().querySelector('.ostrel-timeline-placeholder')).not.toBeNull();
    stranger.answer({ status: 200, body: [] });
  });

  it('drops a history answer that arrives after switching away, and unsubscribes exactly its own handlers', async () => {
    const slow = deferredRoute();
    service.set(history(A), slow.route);
    service.set(history(B), { status: 200, body: [message({ channelId: B, sequence: 1, content: 'в канале B' })] });
    gateway.connected = true;
    const pane = renderPane();
    const before = gateway.handlerCount();
    pane.switchTo({ channelId: B, title: 'other' });
    await waitFor(() => expect(shownTexts()).toEqual(['в канале B']));
    slow.answer({ status: 200, body: [message({ channelId: A, sequence: 5, content: 'устарело' })] });
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(shownTexts()).toEqual(['в канале B']);
    expect(service.calls(read(A))).toHaveLength(0);
    expect(gateway.sentOf('channel:unsubscribe')).toEqual([{ channelId: A }]);
    expect(gateway.handlerCount()).toBe(before);
    pane.unmount();
    expect(gateway.handlerCount()).toBe(0);
  });
});

describe('sending and confirming', () => {
  beforeEach(() => {
    service.set(history(A), { status: 200, body: [message({ channelId: A, sequence: 1, content: 'первое' })] });
    gateway.connected = true;
  });

  const confirmedFor = (body: { clientId: string; content: string }, sequence: number): Message =>
    message({ channelId: A, sequence, clientId: body.clientId, content: body.content, author: ME });

  it.each(['event first', 'answer first'])('shows the message once, %s', async (order) => {
    const answer = deferredRoute();
    service.set(post(A), answer.route);
    renderPane();
    await waitFor(() => expect(shownTexts()).toEqual(['первое']));
    await send('  привет  ');
    await waitFor(() => expect(service.calls(post(A))).toHaveLength(1));
    const body = service.calls(post(A))[0]!.body as { clientId: string; content: string; attachmentIds: string[] };
    expect(body.content).toBe('привет');
    expect(body.attachmentIds).toEqual([]);
    expect(shownTexts()).toEqual(['первое', 'привет']);
    expect(screen.getByText('ожидает отправки')).toBeTruthy();
    expect(screen.getByText('Вы')).toBeTruthy();
    expect(composer().value).toBe('');

    const confirmed = confirmedFor(body, 2);
    if (order === 'event first') {
      act(() => gateway.deliver('message:created', confirmed));
      answer.answer({ status: 201, body: { ...confirmed } });
    } else {
      answer.answer({ status: 201, body: { ...confirmed } });
      await waitFor(() => expect(screen.queryByText('ожидает отправки')).toBeNull());
      act(() => gateway.deliver('message:created', confirmed));
    }
    await waitFor(() => expect(screen.queryByText('ожидает отправки')).toBeNull());
    expect(shownTexts()).toEqual(['первое', 'привет']);
    // Delivered twice is still shown once.
    act(() => gateway.deliver('message:created', confirmed));
    expect(shownTexts()).toEqual(['первое', 'привет']);
  });

  it('places a confirmed message before all pending entries', async () => {
    service.set(post(A), () => new Promise(() => undefined));
    renderPane();
    await waitFor(() => expect(shownTexts()).toEqual(['первое']));
    await send('раз');
    await send('два');
    act(() => gateway.deliver('message:created', message({ channelId: A, sequence: 2, content: 'чужое' })));
    expect(shownTexts()).toEqual(['первое', 'чужое', 'раз', 'два']);
  });

  it('sends nothing for blank text with an empty tray', async () => {
    renderPane();
    await waitFor(() => expect(shownTexts()).toEqual(['первое']));
    await send('   ');
    pressEnter();
    expect(service.calls(post(A))).toHaveLength(0);
    // Shift+Enter is a line break, not a send.
    type('строка');
    fireEvent.keyDown(composer(), { key: 'Enter', shiftKey: true });
    expect(service.calls(post(A))).toHaveLength(0);
  });

  it.each([
    [400, 'Message is too long', 'refused'],
    [403, 'Missing permission', 'refused'],
    [404, 'Channel not found', 'refused'],
    [429, 'Too many requests', 'queued'],
    [500, 'Internal error', 'queued'],
    [408, 'Timeout', 'queued'],
    [0, '', 'queued'],
  ] as const)('a send answered %d is %s', async (status, text, outcome) => {
    service.set(post(A), status === 0 ? 'network-error' : { status, body: { message: text } });
    renderPane();
    await waitFor(() => expect(shownTexts()).toEqual(['первое']));
    await send('текст');
    if (outcome === 'refused') {
      await waitFor(() => expect(screen.getByRole('alert').textContent).toContain(text));
      expect(shownTexts()).toEqual(['первое']);
      expect(composer().value).toBe('текст');
      await waitFor(async () => expect(await readDraft(A)).toBe('текст'));
      fireEvent.click(within(screen.getByRole('alert')).getByText('Закрыть'));
      expect(screen.queryByRole('alert')).toBeNull();
    } else {
      await waitFor(() => expect(screen.getByText('Офлайн: текст сохранится')).toBeTruthy());
      expect(shownTexts()).toEqual(['первое', 'текст']);
      expect(screen.getByText('ожидает отправки')).toBeTruthy();
      expect(screen.queryByRole('alert')).toBeNull();
      expect(composer().value).toBe('');
      // The queued message is in the cache as well, for an offline opening.
      await waitFor(async () => expect((await readCachedMessages(A))?.at(-1)?.content).toBe('текст'));
    }
  });
});

describe('the outbox', () => {
  it('flushes queued messages in order on connect, holds a channel behind its failing one and drops a refused one', async () => {
    service.set(history(A), { status: 200, body: [] });
    service.set(history(B), { status: 200, body: [] });
    const entries = ['один', 'два', 'три', 'четыре'].map((content, index) => ({
      channelId: index === 2 ? B : A,
      clientId: `00000000-0000-4000-8000-00000000000${index}`,
      content,
      createdAt: '2025-03-05T10:00:00.000Z',
    }));
    for (const entry of entries) await queueMessage(entry);
    await queueMessage(entries[0]!);
    const order: string[] = [];
    let serviceBack = false;
    const answer = (request: { body: unknown }) => {
      const { content } = request.body as { content: string };
      order.push(content);
      if (content === 'два' && !serviceBack) return { status: 503, body: { message: 'Unavailable' } };
      if (content === 'четыре') return { status: 403, body: { message: 'Нет права писать' } };
      return { status: 201, body: {} };
    };
    service.set(post(A), answer);
    service.set(post(B), answer);
    startTheOutbox();
    renderPane();
    await screen.findByText('Начало линии #general');
    expect(order).toEqual([]);
    act(() => gateway.connect());
    // "четыре" waits behind the failed "два" of its channel; the other channel goes on.
    await waitFor(() => expect(order).toEqual(['один', 'два', 'три']));

    order.length = 0;
    serviceBack = true;
    act(() => gateway.disconnect());
    act(() => gateway.connect());
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('Нет права писать'));
    expect(order).toEqual(['два', 'четыре']);
  });

  it('sends a message typed while its channel has queued ones only behind them', async () => {
    service.set(history(A), { status: 200, body: [] });
    await queueMessage({ channelId: A, clientId: '00000000-0000-4000-8000-000000000001', content: 'старое', createdAt: '2025-03-05T10:00:00.000Z' });
    const order: string[] = [];
    let serviceBack = false;
    service.set(post(A), (request: { body: unknown }) => {
      const { content } = request.body as { content: string };
      order.push(content);
      if (content === 'старое' && !serviceBack) return { status: 503, body: { message: 'Unavailable' } };
      return { status: 201, body: {} };
    });
    startTheOutbox();
    renderPane();
    await screen.findByText('Начало линии #general');
    act(() => gateway.connect());
    await waitFor(() => expect(order).toEqual(['старое']));

    await send('новое');
    // Queued behind the older one and flushed at once, which again stops at the older one.
    await waitFor(() => expect(order).toEqual(['старое', 'старое']));
    expect(screen.getByText('ожидает отправки')).toBeTruthy();

    serviceBack = true;
    act(() => gateway.disconnect());
    act(() => gateway.connect());
    await waitFor(() => expect(order).toEqual(['старое', 'старое', 'старое', 'новое']));
  });
});

describe('drafts and typing', () => {
  beforeEach(() => {
    service.set(history(A), { status: 200, body: [] });
    service.set(history(B), { status: 200, body: [] });
  });

  it('keeps a draft per channel across switches', async () => {
    await saveDraft(B, 'черновик B');
    const pane = renderPane();
    await screen.findByText('Начало линии #general');
    type('текст A ');
    pane.switchTo({ channelId: B, title: 'other' });
    await waitFor(() => expect(composer().value).toBe('черновик B'));
    expect(composer().placeholder).toBe('Сообщение в #other');
    pane.switchTo({ channelId: A, title: 'general' });
    await waitFor(() => expect(composer().value).toBe('текст A '));
    pane.switchTo({ channelId: 'chan-c', title: 'Анна', isConversation: true });
    await waitFor(() => expect(composer().value).toBe(''));
    expect(composer().placeholder).toBe('Сообщение в Анна');
  });

  it('announces typing on every change and the stop 2.5 s after the last one', async () => {
    renderPane();
    await screen.findByText('Начало линии #general');
    // The idle time runs on a fake clock: the case checks when the stop goes,
    // which a real wait of seconds would only approach on a busy machine.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const sent = () => gateway.sentOf('typing:set');
    type('п');
    expect(sent()).toEqual([{ channelId: A, active: true }]);
    act(() => vi.advanceTimersByTime(TYPING_IDLE_MS - 1000));
    type('пр');
    expect(sent()).toEqual([
      { channelId: A, active: true },
      { channelId: A, active: true },
    ]);
    // The second change started the count again.
    act(() => vi.advanceTimersByTime(TYPING_IDLE_MS - 1));
    expect(sent()).toHaveLength(2);
    act(() => vi.advanceTimersByTime(1));
    expect(sent()[2]).toEqual({ channelId: A, active: false });
    type('');
    expect(sent()[3]).toEqual({ channelId: A, active: false });
  });

  it('counts each typing user once and clears the line on a switch', async () => {
    const pane = renderPane();
    await screen.findByText('Начало линии #general');
    const line = () => document.querySelector('.ostrel-typing')!.textContent;
    for (let i = 0; i < 3; i += 1) act(() => gateway.deliver('typing:changed', { userId: 'u1', active: true }));
    expect(line()).toBe('1 участник печатает...');
    act(() => gateway.deliver('typing:changed', { userId: 'u2', active: true }));
    expect(line()).toBe('2 участник печатает...');
    act(() => gateway.deliver('typing:changed', { userId: 'u1', active: false }));
    expect(line()).toBe('1 участник печатает...');
    pane.switchTo({ channelId: B });
    expect(line()).toBe('\u00a0');
  });
});

describe('updates and deletions', () => {
  it('replaces by id and marks deleted, keeping the author line', async () => {
    const author = user('Мария');
    const first = message({ channelId: A, sequence: 1, content: 'старый текст', author });
    service.set(history(A), { status: 200, body: [first] });
    renderPane();
    await waitFor(() => expect(shownTexts()).toEqual(['старый текст']));
    act(() => gateway.deliver('message:updated', { ...first, content: 'новый текст' }));
    expect(shownTexts()).toEqual(['новый текст']);
    act(() => gateway.deliver('message:deleted', { id: first.id }));
    expect(screen.getByText('Сообщение удалено')).toBeTruthy();
    expect(screen.getByText('Мария')).toBeTruthy();
    act(() => gateway.deliver('message:deleted', { id: 'unknown' }));
    act(() => gateway.deliver('message:deleted', null));
    act(() => gateway.deliver('message:created', { hostile: true }));
    expect(screen.getByText('Сообщение удалено')).toBeTruthy();
  });
});

describe('connection indicator', () => {
  it('follows connect and disconnect and is kept across switches', async () => {
    service.set(history(A), { status: 200, body: [] });
    service.set(history(B), { status: 200, body: [] });
    const pane = renderPane();
    expect(screen.getByText('Переподключение')).toBeTruthy();
    act(() => gateway.connect());
    expect(screen.getByText('На связи')).toBeTruthy();
    pane.switchTo({ channelId: B });
    expect(screen.getByText('На связи')).toBeTruthy();
    vi.stubGlobal('navigator', { ...navigator, onLine: false });
    act(() => gateway.disconnect());
    expect(screen.getByText('Офлайн: текст сохранится')).toBeTruthy();
    vi.stubGlobal('navigator', { ...navigator, onLine: true });
    act(() => gateway.disconnect());
    expect(screen.getByText('Переподключение')).toBeTruthy();
  });
});

describe('reconnection', () => {
  it('confirms flushed messages from the answers and fetches what was missed while away', async () => {
    const first = message({ channelId: A, sequence: 10, content: 'до обрыва' });
    service.set(history(A), { status: 200, body: [first] });
    service.set(post(A), 'network-error');
    startTheOutbox();
    renderPane();
    act(() => gateway.connect());
    await waitFor(() => expect(shownTexts()).toEqual(['до обрыва']));
    act(() => gateway.disconnect());
    await send('из офлайна');
    await waitFor(() => expect(screen.getByText('Офлайн: текст сохранится')).toBeTruthy());
    const queued = service.calls(post(A))[0]!.body as { clientId: string; content: string };

    const missed = message({ channelId: A, sequence: 11, content: 'пока вас не было' });
    service.set(`GET /channels/${A}/messages?afterSequence=10&limit=100`, { status: 200, body: [missed] });
    service.set(post(A), (request) => ({
      status: 201,
      body: message({
        channelId: A,
        sequence: 12,
        clientId: (request.body as { clientId: string }).clientId,
        content: queued.content,
        author: ME,
      }),
    }));
    act(() => gateway.connect());
    // No gateway event for either: the answers alone bring the timeline up to date.
    await waitFor(() => expect(shownTexts()).toEqual(['до обрыва', 'пока вас не было', 'из офлайна']), { timeout: 10000 });
    await waitFor(() => expect(screen.queryByText('ожидает отправки')).toBeNull(), { timeout: 10000 });
    expect(service.calls(read(A)).map((request) => request.body)).toContainEqual({ sequence: 11 });
    // The gateway's copies arriving late change nothing.
    act(() => gateway.deliver('message:created', missed));
    expect(shownTexts()).toEqual(['до обрыва', 'пока вас не было', 'из офлайна']);
  }, 30000);
});


describe('only the own user confirms a pending entry', () => {
  it('another author reusing a clientId neither replaces nor hides the own message', async () => {
    service.set(history(A), { status: 200, body: [] });
    const answer = deferredRoute();
    service.set(post(A), answer.route);
    gateway.connected = true;
    renderPane();
    await screen.findByText('Начало линии #general');
    await send('моё');
    await waitFor(() => expect(service.calls(post(A))).toHaveLength(1));
    const { clientId } = service.calls(post(A))[0]!.body as { clientId: string };
    // Somebody else's message under the same clientId: the pending entry stays.
    act(() => gateway.deliver('message:created', message({ channelId: A, sequence: 2, clientId, content: 'чужое' })));
    expect(shownTexts()).toEqual(['чужое', 'моё']);
    expect(screen.getByText('ожидает отправки')).toBeTruthy();
    // The own copy confirms it; a later reuse of the clientId hides nothing.
    answer.answer({ status: 201, body: message({ channelId: A, sequence: 3, clientId, content: 'моё', author: ME }) });
    await waitFor(() => expect(screen.queryByText('ожидает отправки')).toBeNull());
    act(() => gateway.deliver('message:created', message({ channelId: A, sequence: 4, clientId, content: 'подмена' })));
    expect(shownTexts()).toEqual(['чужое', 'моё', 'подмена']);
  });
});

describe('a message that cannot be kept', () => {
  it.each([
    ['nobody owns the offline data', () => setOfflineUser(null)],
    [
      'the platform has no database',
      () => {
        // @ts-expect-error the platform without a database
        globalThis.indexedDB = undefined;
      },
    ],
  ])('comes back to the composer with an error when %s', async (_case, takeAway) => {
    service.set(history(A), { status: 200, body: [] });
    service.set(post(A), 'network-error');
    renderPane();
    await screen.findByText('Начало линии #general');
    takeAway();
    await send('не потеряй меня');
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain(NOT_QUEUED));
    expect(composer().value).toBe('не потеряй меня');
    expect(screen.queryByText('ожидает отправки')).toBeNull();
    expect(shownTexts()).toEqual([]);
  });
});

describe('a queued message the service refuses later', () => {
  const queued = (channelId: string, content: string) => ({
    channelId,
    clientId: `00000000-0000-4000-8000-${String(content.length).padStart(12, '0')}`,
    content,
    createdAt: '2025-03-05T10:00:00.000Z',
  });

  beforeEach(() => {
    service.set(history(A), { status: 200, body: [] });
    service.set(history(B), { status: 200, body: [] });
    service.set(post(A), { status: 403, body: { message: 'Нет права писать' } });
    service.set(post(B), { status: 400, body: { message: 'Слишком длинно' } });
  });

  it('gives the text back to the composer of its channel, before what was typed since', async () => {
    await queueMessage(queued(A, 'из очереди'));
    startTheOutbox();
    renderPane();
    await screen.findByText('Начало линии #general');
    type('новое');
    act(() => gateway.connect());
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('Нет права писать'));
    expect(composer().value).toBe('из очереди\nновое');
    await waitFor(async () => expect(await readDraft(A)).toBe('из очереди\nновое'));
    expect(await readUnsent(ME.id)).toEqual([]);
  });

  it('puts the text of another channel into that channel\'s draft and says so', async () => {
    await saveDraft(B, 'черновик B');
    await queueMessage(queued(B, 'в другой канал'));
    startTheOutbox();
    const pane = renderPane();
    await screen.findByText('Начало линии #general');
    act(() => gateway.connect());
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('Слишком длинно'));
    expect(screen.getByRole('alert').textContent).toContain('черновик');
    expect(composer().value).toBe('');
    await waitFor(async () => expect(await readDraft(B)).toBe('в другой канал\nчерновик B'));
    pane.switchTo({ channelId: B, title: 'other' });
    await waitFor(() => expect(composer().value).toBe('в другой канал\nчерновик B'));
  });

  it('with no chat open, keeps the text in its channel\'s draft', async () => {
    await queueMessage(queued(B, 'без окна'));
    startTheOutbox();
    act(() => gateway.connect());
    await waitFor(async () => expect(await readDraft(B)).toBe('без окна'));
    expect(await readUnsent(ME.id)).toEqual([]);
  });
});

describe('the cache of a channel', () => {
  it('is not wiped by a message queued after switching to a channel that is still loading', async () => {
    await cacheMessages(B, [message({ channelId: B, sequence: 3, content: 'кэш B' })]);
    service.set(history(A), { status: 200, body: [] });
    const failingPost = deferredRoute();
    service.set(post(A), failingPost.route);
    const historyB = deferredRoute();
    service.set(history(B), historyB.route);
    const pane = renderPane();
    await screen.findByText('Начало линии #general');
    await send('в офлайн');
    await waitFor(() => expect(service.calls(post(A))).toHaveLength(1));
    pane.switchTo({ channelId: B, title: 'other' });
    failingPost.answer('network-error');
    await waitFor(async () => expect(await readUnsent(ME.id)).toHaveLength(1));
    await waitFor(() => expect(screen.getByText('Офлайн: текст сохранится')).toBeTruthy());
    historyB.answer('network-error');
    await waitFor(() => expect(shownTexts()).toEqual(['кэш B']));
    // The queued message waits in its own channel's cache.
    await waitFor(async () => expect((await readCachedMessages(A))?.map((entry) => entry.content)).toEqual(['в офлайн']));
  });
});

describe('catching up after a reconnection', () => {
  it('pages through everything that was missed, not only the first 100', async () => {
    const first = message({ channelId: A, sequence: 10, content: 'до обрыва' });
    service.set(history(A), { status: 200, body: [first] });
    renderPane();
    act(() => gateway.connect());
    await waitFor(() => expect(shownTexts()).toEqual(['до обрыва']));
    act(() => gateway.disconnect());
    // One full page and one more message: a second page is asked for only because the first was full.
    const missed = Array.from({ length: 101 }, (_, i) => message({ channelId: A, sequence: 11 + i }));
    for (const after of [10, 110]) {
      service.set(`GET /channels/${A}/messages?afterSequence=${after}&limit=100`, {
        status: 200,
        body: missed.filter((entry) => entry.sequence > after).slice(0, 100),
      });
    }
    act(() => gateway.connect());
    // The count alone is polled: a failed check then costs no print of the whole list.
    await waitFor(() => expect(shownTexts().length).toBe(102));
    expect(shownTexts().at(-1)).toBe('message 111');
    expect(service.calls(read(A)).map((request) => request.body)).toContainEqual({ sequence: 111 });
  });
});

describe('the connection under the pane', () => {
  it('subscribes on the connection that replaced the one it opened with', async () => {
    service.set(history(A), { status: 200, body: [] });
    gateway.connected = true;
    renderPane();
    await screen.findByText('Начало линии #general');
    expect(gateway.sentOf('channel:subscribe')).toEqual([{ channelId: A }]);
    // The workspace replaces its connection (the user record changed).
    const next = gateway.replacement();
    shared.gateway = next;
    act(() => next.connect());
    expect(screen.getByText('На связи')).toBeTruthy();
    expect(next.sentOf('channel:subscribe')).toEqual([{ channelId: A }]);
  });

  it('opens no connection when it goes away after the workspace closed its own', async () => {
    service.set(history(A), { status: 200, body: [] });
    gateway.connected = true;
    const pane = renderPane();
    await screen.findByText('Начало линии #general');
    type('печатаю');
    const opened = shared.opened;
    shared.gateway = null;
    pane.unmount();
    expect(shared.opened).toBe(opened);
  });
});
