// The voice room inside the workspace: joining from the channel tree, parking
// while the user moves about, returning by the dock, leaving, and the route
// that rebuilds the room after a reload. The media client is a fake room; the
// grant goes through the real request pipeline to the fake service.
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderScreen } from '../account/testing/renderScreen';
import { setAccessToken } from '../core/api';
import { ALICE, installFakeService, type FakeService } from '../core/session/testing/fakeService';
import { channel, community, createFakeGateway } from '../workspace/testing/fixtures';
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

// The room's code can be made to fail to load, as when the network is gone.
const runtime = vi.hoisted(() => ({ unreachable: false }));
vi.mock('./preload', async (importOriginal) => {
  const original = await importOriginal<typeof import('./preload')>();
  return {
    ...original,
    loadRoomRuntime: () =>
      runtime.unreachable
        ? Promise.reject(new TypeError('Failed to fetch dynamically imported module'))
        : original.loadRoomRuntime(),
  };
});

const lounge = channel(61, 'Эфир', { kind: 'VOICE' });
const studio = channel(62, 'Студия', { kind: 'VOICE' });
const general = channel(63, 'general');
const club = community(60, 'Клуб', { channels: [lounge, studio, general] });
const GRANT = { url: 'ws://media', token: 'tok', canSpeak: true, screenShareAvailable: true };
let service: FakeService;

// The parts the workspace loads on first use are compiled here once, so the
// waits below measure the workspace and not the first compilation of a module.
beforeAll(async () => {
  await Promise.all([import('./VoiceRoomScreen'), import('./widgets'), import('./roomRuntime')]);
});

beforeEach(() => {
  rooms.made = [];
  runtime.unreachable = false;
  gateway.current = createFakeGateway();
  setAccessToken(null);
  service = installFakeService({
    'POST /auth/refresh': { status: 200, body: { accessToken: 'tok' } },
    'GET /me': { status: 200, body: ALICE },
    'GET /communities': { status: 200, body: [club] },
    [`GET /communities/${club.id}`]: { status: 200, body: club },
    [`GET /communities/${club.id}/voice-occupants`]: { status: 200, body: [] },
    'GET /conversations': { status: 200, body: [] },
    'GET /friend-requests': { status: 200, body: [] },
    'GET /friends': { status: 200, body: [] },
    'GET /calls/open': { status: 200, body: [] },
    [`POST /channels/${lounge.id}/media-token`]: { status: 200, body: GRANT },
    [`POST /channels/${studio.id}/media-token`]: { status: 200, body: GRANT },
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
});

const location = () => screen.getByTestId('location').textContent ?? '';
const stage = () => document.querySelector('.ws-stage-content') as HTMLElement;
const tree = () => screen.getByRole('complementary', { name: 'Навигация' });

async function openCommunity(address = `/app/?communityId=${club.id}&mode=community`) {
  renderScreen(<WorkspacePage />, address);
  await screen.findByRole('navigation', { name: 'Сообщества' });
}

const roomShown = () => within(stage()).findByRole('button', { name: 'Покинуть' });

describe('voice room in the workspace', () => {
  it('joins on a click, parks while elsewhere, returns by the dock and leaves to the community', async () => {
    await openCommunity();
    fireEvent.click(await within(tree()).findByRole('button', { name: /Эфир/ }));
    await roomShown();
    expect(location()).toBe(`/app/?communityId=${club.id}&mode=voice&channelId=${lounge.id}`);
    expect(service.calls(`POST /channels/${lounge.id}/media-token`)).toHaveLength(1);
    expect(within(stage()).getByRole('heading', { name: 'Эфир' })).toBeTruthy();
    // The own line goes first under the channel, before any poll reports it.
    await waitFor(() => expect(tree().querySelector('.vc-occupant-name')?.textContent).toBe(ALICE.displayName));

    fireEvent.click(within(tree()).getByRole('button', { name: /general/ }));
    await waitFor(() => expect(within(stage()).queryByRole('button', { name: 'Покинуть' })).toBeNull());
    expect(rooms.made[0]!.calls).not.toContain('disconnect');
    const dock = screen.getByRole('region', { name: 'Голосовое подключение' });
    fireEvent.click(within(dock).getByRole('button', { name: /Эфир/ }));
    await roomShown();
    expect(service.calls(`POST /channels/${lounge.id}/media-token`)).toHaveLength(1);

    fireEvent.click(screen.getByRole('button', { name: 'Включить микрофон' }));
    await act(async () => fireEvent.click(within(stage()).getByRole('button', { name: 'Покинуть' })));
    await waitFor(() => expect(location()).toBe(`/app/?communityId=${club.id}&mode=community`));
    expect(rooms.made[0]!.calls.at(-1)).toBe('disconnect');
    expect(screen.queryByRole('region', { name: 'Голосовое подключение' })).toBeNull();
    // "Покинуть" turns the microphone flag off.
    expect(screen.getByRole('button', { name: 'Включить микрофон' })).toBeTruthy();
  });

  it('replaces the room without a request for the old one when another channel is joined', async () => {
    await openCommunity();
    fireEvent.click(await within(tree()).findByRole('button', { name: /Эфир/ }));
    await roomShown();
    fireEvent.click(within(tree()).getByRole('button', { name: /Студия/ }));
    await waitFor(() => expect(service.calls(`POST /channels/${studio.id}/media-token`)).toHaveLength(1));
    await waitFor(() => expect(rooms.made[0]!.calls.at(-1)).toBe('disconnect'));
    expect(service.calls(`POST /channels/${lounge.id}/media-token`)).toHaveLength(1);
  });

  it('joins again from the address after a reload, and the dock disconnect keeps the microphone flag', async () => {
    await openCommunity(`/app/?communityId=${club.id}&mode=voice&channelId=${lounge.id}`);
    await roomShown();
    expect(service.calls(`POST /channels/${lounge.id}/media-token`)).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Включить микрофон' }));
    fireEvent.click(screen.getByRole('button', { name: 'Отключиться от голосового канала' }));
    await waitFor(() => expect(location()).toBe(`/app/?communityId=${club.id}&mode=community`));
    expect(screen.getByRole('button', { name: 'Выключить микрофон' })).toBeTruthy();
  });

  it('drops the answer for a channel left before it came, and joins the newer channel with its own grant', async () => {
    let answerLounge!: (answer: { status: number; body: unknown }) => void;
    service.set(`POST /channels/${lounge.id}/media-token`, () => new Promise((resolve) => (answerLounge = resolve)));
    service.set(`POST /channels/${studio.id}/media-token`, { status: 200, body: { ...GRANT, token: 'studio' } });
    await openCommunity();
    fireEvent.click(await within(tree()).findByRole('button', { name: /Эфир/ }));
    await waitFor(() => expect(service.calls(`POST /channels/${lounge.id}/media-token`)).toHaveLength(1));
    fireEvent.click(within(tree()).getByRole('button', { name: /Студия/ }));
    await roomShown();
    await act(async () => answerLounge({ status: 200, body: { ...GRANT, token: 'lounge' } }));
    await waitFor(() => expect(rooms.made[0]?.calls).toContain('connect ws://media studio'));
    expect(rooms.made).toHaveLength(1);
    expect(location()).toBe(`/app/?communityId=${club.id}&mode=voice&channelId=${studio.id}`);
  });

  it('fetches the room code when voice channels show, but asks for no grant and no microphone and starts no room', async () => {
    const getUserMedia = vi.fn(async () => new MediaStream());
    vi.stubGlobal('navigator', Object.assign(Object.create(navigator), { mediaDevices: { getUserMedia } }));
    await openCommunity();
    await within(tree()).findByRole('button', { name: /Эфир/ });
    // the runtime and the room screen settle before anything is judged
    await act(async () => {
      await import('./roomRuntime');
      await import('./VoiceRoomScreen');
    });
    expect(service.requests.filter((request) => request.path.endsWith('/media-token'))).toEqual([]);
    expect(rooms.made).toEqual([]);
    expect(getUserMedia).not.toHaveBeenCalled();
    expect(location()).toBe(`/app/?communityId=${club.id}&mode=community`);
    expect(screen.queryByRole('region', { name: 'Голосовое подключение' })).toBeNull();
  });

  it('says so in the banner and leaves the room when its code cannot be fetched, instead of connecting forever', async () => {
    runtime.unreachable = true;
    await openCommunity();
    fireEvent.click(await within(tree()).findByRole('button', { name: /Эфир/ }));
    expect(await screen.findByText('Не удалось подключиться к серверу.')).toBeTruthy();
    await waitFor(() => expect(location()).toBe(`/app/?communityId=${club.id}&mode=community`));
    expect(screen.queryByText('Подключаем голосовую линию...')).toBeNull();
    expect(screen.queryByRole('region', { name: 'Голосовое подключение' })).toBeNull();
    expect(rooms.made).toEqual([]);
  });

  it('shows a refused grant with its message and leaves by "Отключиться"', async () => {
    service.set(`POST /channels/${lounge.id}/media-token`, { status: 403, body: { message: 'Нет права входа' } });
    await openCommunity(`/app/?communityId=${club.id}&mode=voice&channelId=${lounge.id}`);
    expect(await within(stage()).findByText('Нет права входа')).toBeTruthy();
    fireEvent.click(within(stage()).getByRole('button', { name: 'Отключиться' }));
    await waitFor(() => expect(location()).toBe(`/app/?communityId=${club.id}&mode=community`));
  });
});
