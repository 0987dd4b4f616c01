// Calls inside the workspace: the open-calls list and its loads, calling a
// conversation from its header and from the friends list, the caller's ringing
// line, the incoming-call card's answers, leaving, cancelling and ending, and
// the route rules for finished and unlisted calls. Requests go through the real
// request pipeline to the fake service; the media client is a fake room.
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderScreen } from '../account/testing/renderScreen';
import { setAccessToken } from '../core/api';
import type { Call } from '../core/protocol';
import { ALICE, installFakeService, type FakeAnswer, type FakeService } from '../core/session/testing/fakeService';
import { call, conversation, createFakeGateway, deferred, friend, ME, person } from '../workspace/testing/fixtures';
import { WorkspacePage } from '../workspace/Workspace';
import type { OpenRoomOptions } from './roomRuntime';
import type { FakeMediaRoom } from './testing/fakeMediaRoom';

const gateway = vi.hoisted(() => ({ current: undefined as unknown as ReturnType<typeof createFakeGateway> }));
vi.mock('../core/gateway', () => ({
  connectGateway: () => gateway.current.connectGateway(),
  currentGateway: () => gateway.current.connection,
  closeGateway: () => gateway.current.closeGateway(),
}));

const rooms = vi.hoisted(() => ({ made: [] as FakeMediaRoom[] }));
vi.mock('./roomRuntime', async () => {
  const { VoiceRoom } = await import('./voiceRoom');
  const { announceScreenShare } = await import('./grant');
  const { FakeMediaRoom } = await import('./testing/fakeMediaRoom');
  const { DEFAULT_MEDIA_PREFERENCES } = await import('../core/offline/mediaPreferences');
  return {
    openVoiceRoom: (pair: { channelId: string; callId: string | null }, { grant, ...options }: OpenRoomOptions) => {
      const room = new VoiceRoom({
        ...options,
        requestGrant: () => grant,
        announceShare: (active) => announceScreenShare(pair, active),
        createRoom: async () => {
          const media = new FakeMediaRoom();
          rooms.made.push(media);
          return media;
        },
        preferences: DEFAULT_MEDIA_PREFERENCES,
      });
      void room.start();
      return { room, close: () => room.dispose() };
    },
  };
});

const BOB = person(2, 'Боб');
const CAROL = person(3, 'Кэрол');
const dm = conversation(40, [BOB]);
// Ringing goes on well past the test, so the card's answers stay enabled.
const inDm = {
  channelId: dm.id,
  channel: { id: dm.id, kind: 'DIRECT' as const, name: null },
  expiresAt: new Date(Date.now() + 3_600_000).toISOString(),
};
/** The user's own call to Bob, ringing. */
const outgoing = call(1, ME, [BOB], inDm);
const outgoingActive: Call = { ...outgoing, status: 'ACTIVE', recipients: [{ ...outgoing.recipients[0]!, status: 'ACCEPTED' }] };
/** Bob's call to the user, ringing. */
const incoming = call(2, BOB, [ME], inDm);
const GRANT = { url: 'ws://media', token: 'tok', canSpeak: true, screenShareAvailable: true };
const ok = (body: unknown): FakeAnswer => ({ status: 200, body });
let service: FakeService;

beforeAll(async () => {
  await Promise.all([import('./VoiceRoomScreen'), import('./widgets'), import('./roomRuntime')]);
});

beforeEach(() => {
  rooms.made = [];
  gateway.current = createFakeGateway();
  setAccessToken(null);
  service = installFakeService({
    'POST /auth/refresh': ok({ accessToken: 'tok' }),
    'GET /me': ok(ALICE),
    'GET /communities': ok([]),
    'GET /conversations': ok([dm]),
    [`GET /conversations/${dm.id}`]: ok(dm),
    'GET /friend-requests': ok([]),
    'GET /friends': ok([friend(1, BOB)]),
    'GET /calls/open': ok([]),
    [`POST /channels/${dm.id}/calls`]: ok(outgoing),
    [`POST /channels/${dm.id}/read`]: { status: 204 },
  });
  for (const id of [outgoing.id, incoming.id]) {
    service.set(`POST /calls/${id}/media-token`, ok(GRANT));
    for (const action of ['decline', 'cancel', 'leave', 'end']) service.set(`POST /calls/${id}/${action}`, { status: 204 });
  }
});

afterEach(() => {
  vi.unstubAllGlobals();
});

const location = () => screen.getByTestId('location').textContent ?? '';
/** The route keys of the address, whatever their order. */
const routeKeys = () => Object.fromEntries(new URLSearchParams(location().split('?')[1] ?? ''));
const callView = (entry: Call, name: string) => ({ channelId: entry.channelId, mode: 'voice', callId: entry.id, name });
const chatView = (channelId: string, name?: string) => ({ channelId, mode: 'chat', ...(name ? { name } : {}) });
const stage = () => document.querySelector('.ws-stage-content') as HTMLElement;
const chatOf = (id: string) => `/app/?channelId=${id}&mode=chat`;
const voiceOf = (entry: Call, name: string) =>
  `/app/?channelId=${entry.channelId}&mode=voice&callId=${entry.id}&name=${encodeURIComponent(name)}`;
const loads = () => service.calls('GET /calls/open').length;
const card = () => screen.queryByRole('dialog', { name: 'Боб' });
const deliver = (event: string, payload: unknown) => act(() => gateway.current.deliver(event, payload));

async function open(address = chatOf(dm.id)) {
  renderScreen(<WorkspacePage />, address);
  await screen.findByRole('navigation', { name: 'Сообщества' });
  await waitFor(() => expect(loads()).toBeGreaterThan(0));
}

async function roomOn() {
  return within(stage()).findByRole('button', { name: 'Покинуть' });
}

describe('the open-calls list', () => {
  it('loads at start, on a change of channel and on every gain of window focus', async () => {
    await open('/app/');
    await waitFor(() => expect(loads()).toBe(1));
    const navigator = screen.getByRole('complementary', { name: 'Навигация' });
    fireEvent.click(await within(navigator).findByRole('button', { name: /Боб/ }));
    await waitFor(() => expect(loads()).toBe(2));
    act(() => void window.dispatchEvent(new Event('focus')));
    await waitFor(() => expect(loads()).toBe(3));
  });

  it('keeps a call started while an older load was on its way', async () => {
    await open();
    const older = deferred<FakeAnswer>();
    service.set('GET /calls/open', () => older.promise);
    act(() => void window.dispatchEvent(new Event('focus')));
    fireEvent.click(await within(stage()).findByRole('button', { name: 'Начать звонок' }));
    await roomOn();
    // The service answered the load before the call existed.
    await act(async () => older.resolve(ok([])));
    expect(routeKeys()).toEqual(callView(outgoing, 'Боб'));
    expect(within(stage()).getByText('Ожидаем ответа')).toBeTruthy();
    expect(rooms.made[0]!.calls).not.toContain('disconnect');
  });

  it('shows a failed load in the banner', async () => {
    service.set('GET /calls/open', { status: 503, body: { message: 'Звонки недоступны' } });
    await open();
    expect((await screen.findByRole('alert')).textContent).toContain('Звонки недоступны');
  });

  it('follows the events: a ringing call brings the card, a final status takes it away', async () => {
    await open();
    await deliver('call:incoming', incoming);
    expect(card()).toBeTruthy();
    await deliver('call:changed', { ...incoming, status: 'MISSED' });
    expect(card()).toBeNull();
    // Unreadable payloads change nothing.
    await deliver('call:incoming', { id: incoming.id });
    expect(card()).toBeNull();
  });
});

describe('calling a conversation', () => {
  it('starts from the header, rings with "Отменить", and a cancel sends one request and shows the conversation', async () => {
    const started = deferred<FakeAnswer>();
    service.set(`POST /channels/${dm.id}/calls`, () => started.promise);
    await open();
    fireEvent.click(await within(stage()).findByRole('button', { name: 'Начать звонок' }));
    expect((within(stage()).getByRole('button', { name: 'Подключаем...' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => started.resolve(ok(outgoing)));
    await roomOn();
    expect(location()).toBe(voiceOf(outgoing, 'Боб'));
    expect(service.calls(`POST /channels/${dm.id}/calls`)[0]!.body).toEqual({ clientId: expect.stringMatching(/^[0-9a-f-]{36}$/) });
    expect(service.calls(`POST /calls/${outgoing.id}/media-token`)).toHaveLength(1);
    expect(within(stage()).getByText('Ожидаем ответа')).toBeTruthy();
    expect(within(stage()).queryByRole('button', { name: 'Завершить звонок' })).toBeNull();

    fireEvent.click(within(stage()).getByRole('button', { name: 'Отменить' }));
    await waitFor(() => expect(location()).toBe(`${chatOf(dm.id)}&name=${encodeURIComponent('Боб')}`));
    expect(service.calls(`POST /calls/${outgoing.id}/cancel`)).toHaveLength(1);
    expect(service.calls(`POST /calls/${outgoing.id}/leave`)).toHaveLength(0);
    expect(rooms.made[0]!.calls.at(-1)).toBe('disconnect');
    expect(await within(stage()).findByRole('button', { name: 'Начать звонок' })).toBeTruthy();
  });

  it('gives a fresh clientId to every start', async () => {
    await open();
    fireEvent.click(await within(stage()).findByRole('button', { name: 'Начать звонок' }));
    await roomOn();
    fireEvent.click(within(stage()).getByRole('button', { name: 'Отменить' }));
    fireEvent.click(await within(stage()).findByRole('button', { name: 'Начать звонок' }));
    await waitFor(() => expect(service.calls(`POST /channels/${dm.id}/calls`)).toHaveLength(2));
    const [first, second] = service.calls(`POST /channels/${dm.id}/calls`).map((request) => request.body);
    expect(first).not.toEqual(second);
  });

  it('shows a refused start in the conversation and changes nothing else', async () => {
    service.set(`POST /channels/${dm.id}/calls`, { status: 409, body: { message: 'Собеседник недоступен' } });
    await open();
    fireEvent.click(await within(stage()).findByRole('button', { name: 'Начать звонок' }));
    expect((await within(stage()).findByRole('alert')).textContent).toContain('Собеседник недоступен');
    expect(location()).toBe(chatOf(dm.id));
  });

  it('answered: the caller gets "Завершить звонок"; "Покинуть" sends leave, and "Вернуться в звонок" rejoins', async () => {
    service.set(`POST /calls/${outgoing.id}/rejoin`, ok(outgoingActive));
    await open();
    fireEvent.click(await within(stage()).findByRole('button', { name: 'Начать звонок' }));
    await roomOn();
    await deliver('call:changed', outgoingActive);
    expect(within(stage()).queryByText('Ожидаем ответа')).toBeNull();
    expect(within(stage()).getByRole('button', { name: 'Завершить звонок' })).toBeTruthy();

    fireEvent.click(within(stage()).getByRole('button', { name: 'Покинуть' }));
    await waitFor(() => expect(location()).toContain('mode=chat'));
    expect(service.calls(`POST /calls/${outgoing.id}/leave`)).toHaveLength(1);
    expect(service.calls(`POST /calls/${outgoing.id}/end`)).toHaveLength(0);

    fireEvent.click(await within(stage()).findByRole('button', { name: 'Вернуться в звонок' }));
    await roomOn();
    expect(service.calls(`POST /calls/${outgoing.id}/rejoin`)).toHaveLength(1);
    expect(service.calls(`POST /channels/${dm.id}/calls`)).toHaveLength(1);
    expect(routeKeys()).toEqual(callView(outgoing, 'Боб'));
  });

  it('"Вернуться в звонок" from a parked room sends rejoin and shows the same room again', async () => {
    service.set('GET /calls/open', ok([outgoingActive]));
    service.set(`POST /calls/${outgoing.id}/rejoin`, ok(outgoingActive));
    await open(voiceOf(outgoing, 'Боб'));
    await roomOn();
    const navigator = screen.getByRole('complementary', { name: 'Навигация' });
    const dock = screen.getByRole('region', { name: 'Голосовое подключение' });
    const row = within(navigator)
      .getAllByRole('button', { name: /^Боб/ })
      .find((button) => !dock.contains(button))!;
    fireEvent.click(row);
    fireEvent.click(await within(stage()).findByRole('button', { name: 'Вернуться в звонок' }));
    await roomOn();
    expect(service.calls(`POST /calls/${outgoing.id}/rejoin`)).toHaveLength(1);
    expect(rooms.made).toHaveLength(1);
    expect(rooms.made[0]!.calls).not.toContain('disconnect');
  });

  it('a refused cancel is shown, and the caller is still out of the call and shown the conversation', async () => {
    service.set(`POST /calls/${outgoing.id}/cancel`, { status: 500, body: { message: 'Сбой отмены' } });
    await open();
    fireEvent.click(await within(stage()).findByRole('button', { name: 'Начать звонок' }));
    await roomOn();
    fireEvent.click(within(stage()).getByRole('button', { name: 'Отменить' }));
    await waitFor(() => expect(routeKeys()).toEqual(chatView(dm.id, 'Боб')));
    expect(screen.getByRole('alert').textContent).toContain('Сбой отмены');
    expect(await within(stage()).findByRole('button', { name: 'Начать звонок' })).toBeTruthy();
    expect(screen.queryByRole('region', { name: 'Голосовое подключение' })).toBeNull();
  });

  it('ends an active call for everybody; a refused end keeps the user in the call', async () => {
    service.set('GET /calls/open', ok([outgoingActive]));
    service.set(`POST /calls/${outgoing.id}/end`, { status: 409, body: { message: 'Звонок уже завершён' } });
    await open(voiceOf(outgoing, 'Боб'));
    await roomOn();
    fireEvent.click(await within(stage()).findByRole('button', { name: 'Завершить звонок' }));
    expect((await screen.findByRole('alert')).textContent).toContain('Звонок уже завершён');
    expect(location()).toBe(voiceOf(outgoing, 'Боб'));

    service.set(`POST /calls/${outgoing.id}/end`, { status: 204 });
    fireEvent.click(within(stage()).getByRole('button', { name: 'Завершить звонок' }));
    await waitFor(() => expect(location()).toContain('mode=chat'));
    expect(service.calls(`POST /calls/${outgoing.id}/leave`)).toHaveLength(0);
    await waitFor(() => expect(rooms.made.at(-1)!.calls.at(-1)).toBe('disconnect'));
    expect(await within(stage()).findByRole('button', { name: 'Начать звонок' })).toBeTruthy();
  });

  it('starts from the friends list through the friend\'s conversation', async () => {
    service.set('POST /conversations', ok(dm));
    // The service lists the call once it has started.
    service.set(`POST /channels/${dm.id}/calls`, () => {
      service.set('GET /calls/open', ok([outgoing]));
      return ok(outgoing);
    });
    await open('/app/');
    fireEvent.click(await screen.findByRole('button', { name: 'Действия с Боб' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Начать голосовой звонок' }));
    await roomOn();
    expect(service.calls('POST /conversations')[0]!.body).toEqual({ participantIds: [BOB.id] });
    expect(routeKeys()).toEqual(callView(outgoing, 'Боб'));
  });
});

describe('the incoming-call card', () => {
  it('accepts into the call\'s room', async () => {
    const accepted: Call = { ...incoming, status: 'ACTIVE', recipients: [{ ...incoming.recipients[0]!, status: 'ACCEPTED' }] };
    const answer = deferred<FakeAnswer>();
    service.set(`POST /calls/${incoming.id}/accept`, () => answer.promise);
    service.set('GET /calls/open', ok([incoming]));
    await open('/app/');
    fireEvent.click(within(await screen.findByRole('dialog', { name: 'Боб' })).getByRole('button', { name: 'Принять' }));
    expect((within(card()!).getByRole('button', { name: 'Подключаем...' }) as HTMLButtonElement).disabled).toBe(true);
    // The service lists the call as answered from now on.
    service.set('GET /calls/open', ok([accepted]));
    await act(async () => answer.resolve(ok(accepted)));
    await roomOn();
    expect(card()).toBeNull();
    expect(routeKeys()).toEqual(callView(incoming, 'Боб'));
    expect(service.calls(`POST /calls/${incoming.id}/accept`)).toHaveLength(1);
  });

  it.each<[string, 'accept' | 'decline', string]>([
    ['a refused accept', 'accept', 'Принять'],
    ['a refused decline', 'decline', 'Отклонить'],
  ])('%s shows its message and reloads the list, whose failure empties it', async (_name, action, label) => {
    service.set('GET /calls/open', ok([incoming]));
    service.set(`POST /calls/${incoming.id}/${action}`, { status: 409, body: { message: 'Звонок уже завершён' } });
    await open('/app/');
    const shown = await screen.findByRole('dialog', { name: 'Боб' });
    service.set('GET /calls/open', { status: 500, body: { message: 'Сбой списка' } });
    const before = loads();
    fireEvent.click(within(shown).getByRole('button', { name: label }));
    await waitFor(() => expect(card()).toBeNull());
    expect(loads()).toBe(before + 1);
    expect(screen.getByRole('alert').textContent).toContain('Звонок уже завершён');
    expect(location()).toBe('/app/');
  });

  it('declines: the card goes without a room', async () => {
    service.set('GET /calls/open', ok([incoming]));
    await open('/app/');
    fireEvent.click(within(await screen.findByRole('dialog', { name: 'Боб' })).getByRole('button', { name: 'Отклонить' }));
    await waitFor(() => expect(card()).toBeNull());
    expect(service.calls(`POST /calls/${incoming.id}/decline`)).toHaveLength(1);
    expect(rooms.made).toHaveLength(0);
  });

  it('stays for a pending recipient of an active group call', async () => {
    const group = call(3, BOB, [CAROL, ME], {
      ...inDm,
      status: 'ACTIVE',
      recipientStatus: ['ACCEPTED', 'PENDING'],
      channel: { id: dm.id, kind: 'GROUP_DIRECT', name: null },
    });
    service.set('GET /calls/open', ok([group]));
    await open('/app/');
    const shown = await screen.findByRole('dialog', { name: 'Боб' });
    expect(shown.textContent).toContain('Групповой голосовой вызов');
    expect((within(shown).getByRole('button', { name: 'Принять' }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('route rules', () => {
  it('a final status closes the room on view and shows its conversation', async () => {
    service.set('GET /calls/open', ok([outgoingActive]));
    await open(voiceOf(outgoing, 'Боб'));
    await roomOn();
    await deliver('call:changed', { ...outgoingActive, status: 'ENDED' });
    await waitFor(() => expect(location()).toBe(`${chatOf(dm.id)}&name=${encodeURIComponent('Боб')}`));
    expect(rooms.made[0]!.calls.at(-1)).toBe('disconnect');
    expect(service.calls(`POST /calls/${outgoing.id}/leave`)).toHaveLength(0);
  });

  it('a final status of a call the user is not in only removes it', async () => {
    service.set('GET /calls/open', ok([outgoingActive]));
    await open();
    expect(await within(stage()).findByRole('button', { name: 'Вернуться в звонок' })).toBeTruthy();
    await deliver('call:changed', { ...outgoingActive, status: 'ENDED' });
    expect(await within(stage()).findByRole('button', { name: 'Начать звонок' })).toBeTruthy();
    expect(location()).toBe(chatOf(dm.id));
  });

  it('a reload on the voice view of a call no longer listed lands on its conversation', async () => {
    await open(voiceOf(outgoing, 'Боб'));
    await waitFor(() => expect(location()).toBe(`/app/?channelId=${dm.id}&mode=chat&name=${encodeURIComponent('Боб')}`));
    await waitFor(() => expect(rooms.made.every((room) => room.calls.at(-1) === 'disconnect')).toBe(true));
    expect(screen.queryByRole('region', { name: 'Голосовое подключение' })).toBeNull();
  });
});
