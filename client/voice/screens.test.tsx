import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_MEDIA_PREFERENCES } from '../core/offline/mediaPreferences';
import type { User, VoiceOccupant } from '../core/protocol';
import { installFakeService } from '../core/session/testing/fakeService';
import { ConnectionDock } from './ConnectionDock';
import { INITIAL_FLAGS } from './flags';
import type { MediaGrant } from './grant';
import { OccupantLines } from './OccupantLines';
import { ProfileDock } from './ProfileDock';
import type { VoiceSession } from './session';
import { FakeMediaRoom, fakeStream, participant } from './testing/fakeMediaRoom';
import { VoicePreview } from './VoicePreview';
import VoiceRoomScreen, { EMPTY_ROOM_HINT, SHARING_ROOM_HINT, type RoomCall } from './VoiceRoomScreen';
import { VoiceRoom } from './voiceRoom';

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const SESSION: VoiceSession = {
  channelId: 'v1',
  name: 'Эфир',
  communityId: 'c1',
  communityName: 'Клуб',
  callId: null,
  connectedAt: Date.UTC(2026, 0, 1),
};

const occupant = (identity: string, patch: Partial<VoiceOccupant> = {}): VoiceOccupant => ({
  identity,
  displayName: identity.toUpperCase(),
  handle: identity,
  avatarAssetId: null,
  microphoneEnabled: true,
  deafened: false,
  screenSharing: false,
  ...patch,
});

async function roomWith(media: FakeMediaRoom, grant: Partial<MediaGrant> = {}) {
  const room = new VoiceRoom({
    selfIdentity: 'me',
    requestGrant: async () => ({ url: 'ws://m', token: 't', canSpeak: true, screenShareAvailable: true, ...grant }),
    announceShare: async () => undefined,
    createRoom: async () => media,
    flags: INITIAL_FLAGS,
    preferences: DEFAULT_MEDIA_PREFERENCES,
    knownOccupants: [],
    reports: { occupants: () => undefined, states: () => undefined, speaking: () => undefined, microphoneOff: () => undefined },
  });
  await room.start();
  return room;
}

function showRoom(room: VoiceRoom, speaking: string[] = []) {
  const onLeave = vi.fn();
  render(
    <VoiceRoomScreen
      room={room}
      session={SESSION}
      occupants={[occupant('ann', { displayName: 'Анна' })]}
      speaking={speaking}
      onLeaveFromRoom={onLeave}
      onDisconnect={() => undefined}
    />,
  );
  return { onLeave };
}

describe('call lines in the room', () => {
  const CALL_SESSION: VoiceSession = { ...SESSION, communityId: null, communityName: null, callId: 'call-1' };
  it.each<[string, RoomCall | null, { ringing: boolean; cancel: boolean; end: boolean }]>([
    ['a voice channel has none', null, { ringing: false, cancel: false, end: false }],
    ['the caller of a ringing call waits and may cancel', { status: 'RINGING', isCaller: true }, { ringing: true, cancel: true, end: false }],
    ['a recipient in a ringing room only waits', { status: 'RINGING', isCaller: false }, { ringing: true, cancel: false, end: false }],
    ['the caller of an active call may end it', { status: 'ACTIVE', isCaller: true }, { ringing: false, cancel: false, end: true }],
    ['a recipient of an active call may only leave', { status: 'ACTIVE', isCaller: false }, { ringing: false, cancel: false, end: false }],
  ])('%s', async (_name, call, shown) => {
    const onDisconnect = vi.fn();
    const onEndCall = vi.fn();
    render(
      <VoiceRoomScreen
        room={await roomWith(new FakeMediaRoom())}
        session={CALL_SESSION}
        occupants={[]}
        speaking={[]}
        call={call}
        onLeaveFromRoom={() => undefined}
        onDisconnect={onDisconnect}
        onEndCall={onEndCall}
      />,
    );
    expect(screen.queryByText('Ожидаем ответа') !== null).toBe(shown.ringing);
    expect(screen.queryByRole('button', { name: 'Отменить' }) !== null).toBe(shown.cancel);
    expect(screen.queryByRole('button', { name: 'Завершить звонок' }) !== null).toBe(shown.end);
    expect(screen.getByRole('button', { name: 'Покинуть' })).toBeTruthy();
    if (shown.cancel) {
      fireEvent.click(screen.getByRole('button', { name: 'Отменить' }));
      expect(onDisconnect).toHaveBeenCalledTimes(1);
    }
    if (shown.end) {
      fireEvent.click(screen.getByRole('button', { name: 'Завершить звонок' }));
      expect(onEndCall).toHaveBeenCalledTimes(1);
    }
  });
});

describe('room screen', () => {
  it('shows tiles with name, microphone and quality, the speaker highlighted, and the empty-room hint', async () => {
    const media = new FakeMediaRoom();
    media.people = [
      participant('me', { isLocal: true, name: '' }),
      participant('ann', { microphoneEnabled: true, connectionQuality: 'excellent' }),
    ];
    showRoom(await roomWith(media), ['ann']);
    const tiles = screen.getAllByRole('listitem');
    expect(tiles.map((tile) => tile.textContent)).toEqual([
      'MEmeБез микрофона · good',
      'АНАннаМикрофон включён · excellent',
    ]);
    expect(tiles[1]!.hasAttribute('data-speaking')).toBe(true);
    expect(screen.getByText(EMPTY_ROOM_HINT)).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Эфир' })).toBeTruthy();
  });

  it('disables the share button without the right to share', async () => {
    showRoom(await roomWith(new FakeMediaRoom(), { screenShareAvailable: false }));
    expect((screen.getByRole('button', { name: 'Показать экран' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows the failure notice of a share and turns the button while sharing', async () => {
    const media = new FakeMediaRoom();
    media.failShare = new Error('');
    showRoom(await roomWith(media));
    await act(() => fireEvent.click(screen.getByRole('button', { name: 'Показать экран' })));
    expect(screen.getByRole('alert').textContent).toBe('Демонстрация не началась');
    media.failShare = null;
    await act(() => fireEvent.click(screen.getByRole('button', { name: 'Показать экран' })));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('button', { name: 'Завершить демонстрацию' })).toBeTruthy();
  });

  it('watches, expands, mutes and hides a stream; Escape leaves full-window only while expanded', async () => {
    const media = new FakeMediaRoom();
    media.people = [participant('me', { isLocal: true }), participant('ann', { screenSharing: true })];
    media.streams = [fakeStream('ann')];
    const room = await roomWith(media);
    showRoom(room);
    expect(screen.getByText(SHARING_ROOM_HINT)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Показать стрим' }));
    const frame = screen.getByRole('figure');
    fireEvent.click(within(frame).getByRole('button', { name: 'Без звука' }));
    expect(media.volumes.get('ann screen_share_audio')).toBe(0);
    expect(within(frame).getByRole('button', { name: 'Включить звук' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Полноэкранный режим' }));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.getByRole('button', { name: 'Выйти из полноэкранного режима' })).toBeTruthy();
    fireEvent.click(frame.querySelector('video')!);
    expect(room.snapshot().expanded).toBe('TR_ann');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(room.snapshot()).toMatchObject({ expanded: null, fullWindow: false });
    fireEvent.click(within(screen.getByRole('figure')).getByRole('button', { name: 'Скрыть' }));
    expect(screen.queryByRole('figure')).toBeNull();
    expect(screen.getByRole('button', { name: 'Показать стрим' })).toBeTruthy();
  });

  it('shows the grant failure with its message and the disconnect button', async () => {
    const room = new VoiceRoom({
      selfIdentity: 'me',
      requestGrant: async () => Promise.reject(new Error('Нет права входа')),
      announceShare: async () => undefined,
      createRoom: async () => new FakeMediaRoom(),
      flags: INITIAL_FLAGS,
      preferences: DEFAULT_MEDIA_PREFERENCES,
      knownOccupants: [],
      reports: { occupants: () => undefined, states: () => undefined, speaking: () => undefined, microphoneOff: () => undefined },
    });
    await room.start();
    showRoom(room);
    expect(screen.getByRole('heading', { name: 'Не удалось войти в голосовую комнату' })).toBeTruthy();
    expect(screen.getByText('Нет права входа')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Отключиться' })).toBeTruthy();
  });
});

describe('docks', () => {
  it('counts the connection time every second, past the hour', () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    vi.setSystemTime(SESSION.connectedAt + 3598_000);
    const onLeave = vi.fn();
    render(<ConnectionDock session={SESSION} onReturn={() => undefined} onLeave={onLeave} />);
    expect(screen.getByText('59:58')).toBeTruthy();
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.getByText('59:59')).toBeTruthy();
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.getByText('01:00:00')).toBeTruthy();
    expect(screen.getByText('Клуб')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Отключиться от голосового канала' }));
    expect(onLeave).toHaveBeenCalledTimes(1);
  });

  it('names a call and a community-less room by the rule', () => {
    render(<ConnectionDock session={{ ...SESSION, communityName: null, callId: 'k' }} onReturn={() => undefined} onLeave={() => undefined} />);
    expect(screen.getByText('Личный звонок')).toBeTruthy();
  });

  it('labels and presses the microphone and sound toggles by the flags', () => {
    const me = { id: 'me', displayName: 'Я', avatarAssetId: null } as User;
    const view = render(
      <ProfileDock user={me} flags={INITIAL_FLAGS} onToggleMicrophone={() => undefined} onToggleDeafened={() => undefined} onSettings={() => undefined} />,
    );
    expect(screen.getByRole('button', { name: 'Включить микрофон' }).getAttribute('aria-pressed')).toBe('false');
    expect(screen.getByRole('button', { name: 'Заглушить звук' }).getAttribute('aria-pressed')).toBe('false');
    view.rerender(
      <ProfileDock user={me} flags={{ microphone: false, deafened: true }} onToggleMicrophone={() => undefined} onToggleDeafened={() => undefined} onSettings={() => undefined} />,
    );
    expect(screen.getByRole('button', { name: 'Вернуть звук' }).getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('button', { name: 'Включить микрофон' }).title).toBe('Включить микрофон');
  });
});

describe('occupant lines', () => {
  it('marks, highlights, opens streams and puts the own user first', () => {
    const onOpenStream = vi.fn();
    const onMemberMenu = vi.fn();
    const me = { id: 'me', displayName: 'Я', handle: 'me', avatarAssetId: null } as User;
    render(
      <OccupantLines
        occupants={[occupant('ann', { microphoneEnabled: false, deafened: true, screenSharing: true })]}
        self={{ user: me, deafened: false }}
        states={new Map()}
        speaking={['ann']}
        onOpenStream={onOpenStream}
        onMemberMenu={onMemberMenu}
      />,
    );
    const lines = screen.getAllByRole('listitem');
    expect(lines.map((line) => line.querySelector('.vc-occupant-name')!.textContent)).toEqual(['Я', 'ANN']);
    expect(within(lines[1]!).getByRole('img', { name: 'Микрофон выключен' })).toBeTruthy();
    expect(within(lines[1]!).getByRole('img', { name: 'Звук выключен' })).toBeTruthy();
    expect(lines[1]!.hasAttribute('data-speaking')).toBe(true);
    fireEvent.click(within(lines[1]!).getByRole('button', { name: 'В ЭФИРЕ' }));
    expect(onOpenStream).toHaveBeenCalledWith('ann');
    fireEvent.contextMenu(lines[1]!);
    expect(onMemberMenu.mock.calls[0]![1]).toBe('ann');
  });
});

describe('community voice preview', () => {
  it.each([
    [0, 'Разговорные каналы пусты', null],
    [7, 'В разговорных каналах: 7', '+1'],
  ])('with %i occupants', async (count, text, more) => {
    const people = Array.from({ length: count }, (_, index) => occupant(`p${index}`, { screenSharing: index === 0 }));
    installFakeService({ 'GET /communities/c1/voice-occupants': { status: 200, body: [{ channelId: 'v1', occupants: people }] } });
    const onOpenStream = vi.fn();
    render(<VoicePreview community={{ id: 'c1', name: 'Клуб' }} held={null} top={8} onOpenStream={onOpenStream} />);
    expect(screen.getByText('Обновляем активность...')).toBeTruthy();
    expect(await screen.findByText(text)).toBeTruthy();
    if (more) {
      expect(screen.getByText(more)).toBeTruthy();
      fireEvent.click(screen.getByRole('button', { name: 'Открыть трансляцию: P0' }));
      expect(onOpenStream).toHaveBeenCalledWith('v1', 'p0');
    }
  });
});
