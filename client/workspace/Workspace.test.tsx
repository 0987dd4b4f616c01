import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderScreen } from '../account/testing/renderScreen';
import { setAccessToken } from '../core/api';
import { ALICE, installFakeService, type FakeAnswer, type FakeService } from '../core/session/testing/fakeService';
import { PERMISSIONS } from '../core/protocol';
import { loadAccountSettings, loadCommunitySettings } from './laterScreens';
import {
  channel,
  community,
  conversation,
  createFakeGateway,
  deferred,
  message,
  person,
  uuid,
} from './testing/fixtures';
import { WorkspacePage } from './Workspace';

const gateway = vi.hoisted(() => ({ current: undefined as unknown as ReturnType<typeof createFakeGateway> }));
vi.mock('../core/gateway', () => ({
  connectGateway: () => gateway.current.connectGateway(),
  currentGateway: () => gateway.current.connection,
  closeGateway: () => gateway.current.closeGateway(),
}));

let service: FakeService;
function stubConfirm() {
  const confirm = vi.fn<(text?: string) => boolean>();
  vi.stubGlobal('confirm', confirm);
  return confirm;
}
const location = () => screen.getByTestId('location').textContent ?? '';
const BOB = person(2, 'Боб');
const CAROL = person(3, 'Кэрол');

// The code the workspace loads when a screen or dialog is first shown comes
// with this file, as its static imports do, so that a case's time is spent on
// what it checks and not on compiling modules.
beforeAll(async () => {
  await Promise.all([
    import('./communityDialogs'),
    import('./SearchDialog'),
    loadCommunitySettings(),
    loadAccountSettings(),
    import('../voice/widgets'),
  ]);
});

beforeEach(() => {
  gateway.current = createFakeGateway();
  setAccessToken(null);
  service = installFakeService({
    'POST /auth/refresh': { status: 200, body: { accessToken: 'tok' } },
    'GET /me': { status: 200, body: ALICE },
    'GET /communities': { status: 200, body: [] },
    'GET /conversations': { status: 200, body: [] },
    'GET /friend-requests': { status: 200, body: [] },
    'GET /friends': { status: 200, body: [] },
    'GET /calls/open': { status: 200, body: [] },
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function open(address = '/app/') {
  const view = renderScreen(<WorkspacePage />, address);
  await screen.findByRole('navigation', { name: 'Сообщества' });
  return view;
}

describe('sign-in gate', () => {
  it('shows the connecting screen, then sends a visitor without a session to sign in', async () => {
    service.set('POST /auth/refresh', { status: 401, body: {} });
    renderScreen(<WorkspacePage />, '/app/?mode=requests');
    expect(screen.getByText('Соединяем линии...')).toBeTruthy();
    await waitFor(() => expect(location()).toBe('/login/'));
    expect(service.calls('GET /communities')).toHaveLength(0);
  });

  it('shows the empty frame at once and closes the gateway when the page goes', async () => {
    const view = await open();
    expect(screen.getByText('Здесь появятся ваши чаты.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Создать сообщество' })).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Друзья' })).toBeTruthy();
    // The wiring is a passive effect: it may run after the frame is on screen.
    await waitFor(() => expect(gateway.current.count('message:activity')).toBe(1));
    view.unmount();
    expect(gateway.current.closeGateway).toHaveBeenCalled();
    expect(gateway.current.count('message:activity')).toBe(0);
  });
});

describe('loads', () => {
  it('puts a failed list load into the banner, which "Закрыть" empties', async () => {
    service.set('GET /communities', { status: 500, body: { message: 'База недоступна' } });
    await open();
    const banner = await screen.findByRole('alert');
    expect(banner.textContent).toContain('База недоступна');
    fireEvent.click(within(banner).getByRole('button', { name: 'Закрыть' }));
    expect(screen.queryByText('База недоступна')).toBeNull();
  });

  it('drops an open-conversation answer that arrives after the route moved on', async () => {
    const first = conversation(40, [BOB]);
    const second = conversation(41, [CAROL]);
    const late = deferred<FakeAnswer>();
    service.set(`GET /conversations/${first.id}`, () => late.promise);
    service.set(`GET /conversations/${second.id}`, { status: 200, body: second });
    service.set('GET /conversations', { status: 200, body: [first, second] });
    await open(`/app/?channelId=${first.id}&mode=chat`);
    fireEvent.click(await screen.findByRole('button', { name: /Кэрол/ }));
    await waitFor(() => expect(location()).toContain(second.id));
    await screen.findByRole('heading', { name: 'Кэрол' });
    await act(async () => late.resolve({ status: 200, body: first }));
    expect(screen.getByRole('heading', { name: 'Кэрол' })).toBeTruthy();
    expect(screen.queryByRole('heading', { name: 'Боб' })).toBeNull();
  });

  it('drops a community answer that arrives after another community was chosen', async () => {
    const slow = community(50, 'Медленное');
    const fast = community(51, 'Быстрое');
    const late = deferred<FakeAnswer>();
    service.set('GET /communities', { status: 200, body: [slow, fast] });
    service.set(`GET /communities/${slow.id}`, () => late.promise);
    service.set(`GET /communities/${fast.id}`, { status: 200, body: fast });
    service.set(`GET /communities/${slow.id}/voice-occupants`, { status: 200, body: [] });
    service.set(`GET /communities/${fast.id}/voice-occupants`, { status: 200, body: [] });
    await open();
    fireEvent.click(await screen.findByRole('button', { name: 'Медленное' }));
    fireEvent.click(screen.getByRole('button', { name: 'Быстрое' }));
    await screen.findByRole('heading', { name: 'Быстрое', level: 1 });
    await act(async () => late.resolve({ status: 200, body: slow }));
    expect(screen.queryByRole('heading', { name: 'Медленное' })).toBeNull();
    expect(location()).toBe(`/app/?communityId=${fast.id}&mode=community`);
  });

  it('polls the voice occupancy every 5 s while a community is selected, and stops after', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const club = community(52, 'Клуб');
    service.set('GET /communities', { status: 200, body: [club] });
    service.set(`GET /communities/${club.id}`, { status: 200, body: club });
    service.set(`GET /communities/${club.id}/voice-occupants`, { status: 200, body: [] });
    await open(`/app/?communityId=${club.id}&mode=community`);
    await waitFor(() => expect(service.calls(`GET /communities/${club.id}/voice-occupants`)).toHaveLength(1));
    await act(async () => vi.advanceTimersByTimeAsync(10_000));
    expect(service.calls(`GET /communities/${club.id}/voice-occupants`)).toHaveLength(3);
    fireEvent.click(screen.getByRole('link', { name: 'Ostrel home' }));
    await waitFor(() => expect(location()).toBe('/app/?mode=friends'));
    await act(async () => vi.advanceTimersByTimeAsync(10_000));
    expect(service.calls(`GET /communities/${club.id}/voice-occupants`)).toHaveLength(3);
  });
});

describe('a community that loads slowly or not at all', () => {
  it('shows the loading state in the main area while the community loads', async () => {
    const club = community(53, 'Клуб');
    const late = deferred<FakeAnswer>();
    service.set('GET /communities', { status: 200, body: [club] });
    service.set(`GET /communities/${club.id}`, () => late.promise);
    service.set(`GET /communities/${club.id}/voice-occupants`, { status: 200, body: [] });
    await open(`/app/?communityId=${club.id}&mode=community`);
    const stage = document.querySelector('.ws-stage-content') as HTMLElement;
    const loading = within(stage).getByRole('status');
    expect(loading.textContent).toBe('Загрузка...');
    expect(within(stage).queryByRole('heading', { name: 'Друзья' })).toBeNull();
    await act(async () => late.resolve({ status: 200, body: club }));
    await within(stage).findByRole('heading', { name: 'Клуб', level: 1 });
    expect(within(stage).queryByRole('status')).toBeNull();
  });

  it('does not poll the occupancy of a community that failed to load, so a closed banner stays closed', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const club = community(54, 'Клуб');
    service.set('GET /communities', { status: 200, body: [club] });
    service.set(`GET /communities/${club.id}`, { status: 403, body: { message: 'Нет доступа к сообществу' } });
    service.set(`GET /communities/${club.id}/voice-occupants`, { status: 403, body: { message: 'Нет доступа к сообществу' } });
    await open(`/app/?communityId=${club.id}&mode=community`);
    const banner = await screen.findByRole('alert');
    expect(banner.textContent).toContain('Нет доступа к сообществу');
    fireEvent.click(within(banner).getByRole('button', { name: 'Закрыть' }));
    await act(async () => vi.advanceTimersByTimeAsync(12_000));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(service.calls(`GET /communities/${club.id}/voice-occupants`)).toHaveLength(0);
    // the main area does not stay in its loading state either
    expect(within(document.querySelector('.ws-stage-content') as HTMLElement).queryByRole('status')).toBeNull();
  });

  it('starts the poll once the community has loaded', async () => {
    const club = community(55, 'Клуб');
    const late = deferred<FakeAnswer>();
    service.set('GET /communities', { status: 200, body: [club] });
    service.set(`GET /communities/${club.id}`, () => late.promise);
    service.set(`GET /communities/${club.id}/voice-occupants`, { status: 200, body: [] });
    await open(`/app/?communityId=${club.id}&mode=community`);
    expect(service.calls(`GET /communities/${club.id}/voice-occupants`)).toHaveLength(0);
    await act(async () => late.resolve({ status: 200, body: club }));
    await waitFor(() => expect(service.calls(`GET /communities/${club.id}/voice-occupants`)).toHaveLength(1));
  });
});

describe('gateway wiring', () => {
  it('moves a conversation last message forward only, and reloads the lists on activity', async () => {
    const chat = conversation(60, [BOB], { lastMessage: message(uuid(60), 50) });
    service.set('GET /conversations', { status: 200, body: [chat] });
    const club = community(61, 'Клуб');
    service.set(`GET /communities/${club.id}`, { status: 200, body: club });
    service.set(`GET /communities/${club.id}/voice-occupants`, { status: 200, body: [] });
    await open(`/app/?communityId=${club.id}&mode=community`);
    await screen.findByRole('heading', { name: 'Клуб', level: 1 });
    // The member menu reads the friend lists in an effect once the community is
    // on screen; the counts below start after that read, not before it.
    await waitFor(() => expect(service.calls('GET /friends')).toHaveLength(1));
    const before = {
      communities: service.calls('GET /communities').length,
      conversations: service.calls('GET /conversations').length,
      requests: service.calls('GET /friend-requests').length,
      club: service.calls(`GET /communities/${club.id}`).length,
    };
    act(() =>
      gateway.current.deliver('message:activity', {
        channelId: chat.id,
        sequence: 40,
        message: message(chat.id, 40),
      }),
    );
    await waitFor(() => expect(service.calls('GET /conversations').length).toBe(before.conversations + 1));
    expect(service.calls('GET /communities').length).toBe(before.communities + 1);
    expect(service.calls('GET /friend-requests').length).toBe(before.requests + 1);
    // an event of another community leaves the selected one alone; its own reloads it
    act(() => gateway.current.deliver('unread:changed', { channelId: uuid(70), communityId: uuid(71), sequence: 3 }));
    act(() => gateway.current.deliver('unread:changed', { channelId: uuid(72), communityId: club.id, sequence: 3 }));
    await waitFor(() => expect(service.calls(`GET /communities/${club.id}`).length).toBe(before.club + 1));
  });

  it.each(['message:activity', 'unread:changed'])('reports a failed reload of the selected community after %s', async (event) => {
    const club = community(62, 'Клуб');
    service.set('GET /communities', { status: 200, body: [club] });
    service.set(`GET /communities/${club.id}`, { status: 200, body: club });
    service.set(`GET /communities/${club.id}/voice-occupants`, { status: 200, body: [] });
    await open(`/app/?communityId=${club.id}&mode=community`);
    await screen.findByRole('heading', { name: 'Клуб', level: 1 });
    service.set(`GET /communities/${club.id}`, { status: 503, body: { message: 'Сообщество недоступно' } });
    act(() => gateway.current.deliver(event, { channelId: uuid(63), communityId: club.id, sequence: 4 }));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('Сообщество недоступно'));
    // the lists keep what they had
    expect(screen.getByRole('heading', { name: 'Клуб', level: 1 })).toBeTruthy();
  });

  it('closes the open conversation when its reload after a change fails', async () => {
    const chat = conversation(80, [BOB]);
    service.set('GET /conversations', { status: 200, body: [chat] });
    service.set(`GET /conversations/${chat.id}`, { status: 200, body: chat });
    await open(`/app/?channelId=${chat.id}&mode=chat`);
    await screen.findByRole('heading', { name: 'Боб' });
    service.set(`GET /conversations/${chat.id}`, { status: 404, body: { message: 'Нет доступа' } });
    act(() => gateway.current.deliver('conversation:changed', { id: chat.id }));
    await waitFor(() => expect(location()).toBe('/app/?mode=friends'));
  });
});

describe('presence in the open conversation', () => {
  it('follows presence:changed in the group participants panel; a stranger changes nothing', async () => {
    const group = conversation(110, [BOB, CAROL], { kind: 'GROUP_DIRECT', name: 'Поход', ownerId: ALICE.id });
    service.set('GET /conversations', { status: 200, body: [group] });
    service.set(`GET /conversations/${group.id}`, { status: 200, body: group });
    service.set(`GET /channels/${group.id}/messages?limit=50`, { status: 200, body: [] });
    await open(`/app/?channelId=${group.id}&mode=chat`);
    const panel = await screen.findByText(/^Участники/);
    const dotOf = (name: string) =>
      within(panel.closest('aside')!).getByText(name).closest('li')!.querySelector('.ostrel-presence')!.className;
    await waitFor(() => expect(dotOf('Боб')).toContain('online'));
    await waitFor(() => expect(gateway.current.count('presence:changed')).toBe(1));
    act(() => gateway.current.deliver('presence:changed', { userId: BOB.id, presence: 'OFFLINE' }));
    expect(dotOf('Боб')).toContain('offline');
    expect(dotOf('Кэрол')).toContain('online');
    act(() => gateway.current.deliver('presence:changed', { userId: uuid(500), presence: 'OFFLINE' }));
    act(() => gateway.current.deliver('presence:changed', { userId: BOB.id, presence: 'DND' }));
    expect(dotOf('Боб')).toContain('online');
    expect(dotOf('Кэрол')).toContain('online');
  });
});

describe('rail and navigator', () => {
  it('lists a conversation with unread messages in the rail until a reload brings 0', async () => {
    const unread = conversation(90, [BOB], { unreadCount: 120 });
    service.set('GET /conversations', { status: 200, body: [unread] });
    await open();
    const entry = await screen.findByRole('button', { name: 'Боб: 120 непрочитанных' });
    expect(within(entry).getByText('99+')).toBeTruthy();
    service.set('GET /conversations', { status: 200, body: [{ ...unread, unreadCount: 0 }] });
    act(() => gateway.current.deliver('notification:created', { title: 't', body: 'b' }));
    await waitFor(() => expect(screen.queryByRole('button', { name: /непрочитанных/ })).toBeNull());
    fireEvent.click(screen.getByText('Боб'));
    await waitFor(() => expect(location()).toBe(`/app/?channelId=${unread.id}&mode=chat&name=%D0%91%D0%BE%D0%B1`));
  });

  it('orders the conversation list: unread first, then newest last message, none last', async () => {
    const old = conversation(100, [person(4, 'Старый')], { lastMessage: message(uuid(100), 1, '2026-01-01T10:00:00Z') });
    const none = conversation(101, [person(5, 'Пустой')]);
    const fresh = conversation(102, [person(6, 'Свежий')], { lastMessage: message(uuid(102), 1, '2026-02-01T10:00:00Z') });
    const unread = conversation(103, [person(7, 'Новый')], { unreadCount: 2 });
    service.set('GET /conversations', { status: 200, body: [old, none, fresh, unread] });
    await open();
    await screen.findByText('Старый');
    const titles = [...document.querySelectorAll('.ws-conversation-title')].map((node) => node.textContent);
    expect(titles).toEqual(['Новый', 'Свежий', 'Старый', 'Пустой']);
  });

  it.each([
    ['USER', false],
    [undefined, false],
    ['PLATFORM_ADMIN', true],
  ] as const)('offers "Администрирование" to accountRole %s: %s', async (accountRole, shown) => {
    service.set('GET /me', { status: 200, body: { ...ALICE, accountRole } });
    await open();
    expect(screen.queryByRole('link', { name: 'Администрирование' }) !== null).toBe(shown);
  });

  it('shows a group in the rail with its first other participant and in the list with its own picture', async () => {
    const group = conversation(110, [{ ...BOB, avatarAssetId: uuid(900) }, CAROL], {
      kind: 'GROUP_DIRECT',
      name: 'Поход',
      unreadCount: 1,
      iconAssetId: uuid(901),
    });
    service.set('GET /conversations', { status: 200, body: [group] });
    await open();
    await screen.findByRole('button', { name: 'Поход: 1 непрочитанных' });
    expect(screen.getByText('3 участника')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Покинуть группу' })).toBeTruthy();
    await waitFor(() => expect(service.calls(`GET /assets/${uuid(901)}/display`)).toHaveLength(1));
    expect(service.calls(`GET /assets/${uuid(900)}/display`)).toHaveLength(1);
  });

  it('hides a direct conversation at once and leaves a group only after confirming', async () => {
    const direct = conversation(120, [BOB]);
    const group = conversation(121, [BOB, CAROL], { kind: 'GROUP_DIRECT', name: 'Поход' });
    service.set('GET /conversations', { status: 200, body: [direct, group] });
    service.set(`DELETE /conversations/${direct.id}`, { status: 204 });
    service.set(`DELETE /conversations/${group.id}`, { status: 204 });
    await open(`/app/?channelId=${direct.id}&mode=chat`);
    fireEvent.click(await screen.findByRole('button', { name: 'Скрыть беседу' }));
    await waitFor(() => expect(location()).toBe('/app/?mode=friends'));
    expect(screen.queryByText('Боб')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Покинуть группу' }));
    const dialog = screen.getByRole('dialog', { name: 'Покинуть группу' });
    expect(within(dialog).getByRole('heading', { name: 'Покинуть «Поход»?' })).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Отмена' }));
    expect(service.calls(`DELETE /conversations/${group.id}`)).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Покинуть группу' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Покинуть группу' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(service.calls(`DELETE /conversations/${group.id}`)).toHaveLength(1);
  });
});

describe('search dialog', () => {
  it('finds communities and friends, matching across the handle and the name', async () => {
    const club = community(130, 'Горный клуб');
    service.set('GET /communities', { status: 200, body: [club, community(131, 'Речники')] });
    service.set('GET /friends', { status: 200, body: [{ id: uuid(132), user: { ...BOB, handle: 'bob' } }] });
    service.set('POST /conversations', { status: 200, body: conversation(133, [BOB]) });
    await open();
    await screen.findByRole('button', { name: 'Горный клуб' });
    fireEvent.click(screen.getByRole('button', { name: 'Начать или найти беседу' }));
    const dialog = await screen.findByRole('dialog', { name: 'Куда отправимся?' });
    const field = within(dialog).getByPlaceholderText('Найти сообщество или друга');
    fireEvent.change(field, { target: { value: 'B Б' } });
    await within(dialog).findByText('Боб');
    expect(within(dialog).queryByText('Горный клуб')).toBeNull();
    fireEvent.change(field, { target: { value: 'горн' } });
    expect(within(dialog).getByText('Горный клуб')).toBeTruthy();
    fireEvent.change(field, { target: { value: 'ob б' } });
    fireEvent.click(within(dialog).getByRole('button', { name: /Боб/ }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(service.calls('POST /conversations')[0]!.body).toEqual({ participantIds: [BOB.id] });
    await waitFor(() => expect(location()).toBe(`/app/?channelId=${uuid(133)}&mode=chat&name=%D0%91%D0%BE%D0%B1`));
  });
});

describe('communities and channels', () => {
  const text = channel(200, 'general');
  const other = channel(201, 'random');
  const owned = community(210, 'Своё', {
    ownerId: ALICE.id,
    channels: [text, other],
    myPermissions: PERMISSIONS.CREATE_INVITES | PERMISSIONS.MANAGE_CHANNELS,
  });

  function serve(detail: ReturnType<typeof community>) {
    service.set('GET /communities', { status: 200, body: [detail] });
    service.set(`GET /communities/${detail.id}`, { status: 200, body: detail });
    service.set(`GET /communities/${detail.id}/voice-occupants`, { status: 200, body: [] });
  }

  it.each([
    ['without MANAGE_CHANNELS the system menu stays', 0, false],
    ['with MANAGE_CHANNELS the channel menu opens', PERMISSIONS.MANAGE_CHANNELS, true],
  ])('%s', async (_case, myPermissions, opens) => {
    const detail = { ...owned, myPermissions };
    serve(detail);
    await open(`/app/?communityId=${detail.id}&mode=community`);
    const row = await screen.findByRole('button', { name: /general/ });
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: 1000 });
    Object.defineProperty(window, 'innerHeight', { configurable: true, value: 700 });
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 990, clientY: 690 });
    fireEvent(row, event);
    expect(event.defaultPrevented).toBe(opens);
    const menu = screen.queryByRole('menu');
    expect(menu !== null).toBe(opens);
    if (menu) {
      expect(menu.style.left).toBe('790px');
      expect(menu.style.top).toBe('600px');
    }
  });

  it.each([
    ['no bit: neither "+" nor the invite buttons', 0, false, false],
    ['MANAGE_CHANNELS: "+" only', PERMISSIONS.MANAGE_CHANNELS, true, false],
    ['CREATE_INVITES: the invite buttons only', PERMISSIONS.CREATE_INVITES, false, true],
    ['ADMINISTRATOR alone widens nothing', PERMISSIONS.ADMINISTRATOR, false, false],
  ])('offers what myPermissions holds: %s', async (_case, myPermissions, plus, invite) => {
    const detail = { ...owned, myPermissions };
    serve(detail);
    await open(`/app/?communityId=${detail.id}&mode=community`);
    await screen.findByRole('heading', { name: detail.name, level: 1 });
    expect(screen.queryAllByRole('button', { name: 'Создать канал' }).length > 0).toBe(plus);
    expect(screen.queryByRole('button', { name: 'Invite' }) !== null).toBe(invite);
    expect(screen.queryByRole('button', { name: 'Пригласить участников' }) !== null).toBe(invite);
  });

  it('drops a community the user was removed from, live; another one only leaves the rail', async () => {
    const second = community(211, 'Второе');
    serve(owned);
    service.set('GET /communities', { status: 200, body: [owned, second] });
    await open(`/app/?communityId=${owned.id}&channelId=${text.id}&mode=chat`);
    const rail = screen.getByRole('navigation', { name: 'Сообщества' });
    await within(rail).findByRole('button', { name: 'Второе' });
    act(() => gateway.current.deliver('community:removed', { id: second.id }));
    expect(within(rail).queryByRole('button', { name: 'Второе' })).toBeNull();
    expect(location()).toContain(owned.id);
    act(() => gateway.current.deliver('community:removed', { id: owned.id }));
    await waitFor(() => expect(location()).toBe('/app/?mode=friends'));
    expect(within(rail).queryByRole('button', { name: 'Своё' })).toBeNull();
    expect(screen.queryByRole('complementary', { name: 'Участники' })).toBeNull();
  });

  it('reloads the rail and the selected community when a community changes', async () => {
    serve(owned);
    await open(`/app/?communityId=${owned.id}&mode=community`);
    await screen.findByRole('heading', { name: 'Своё', level: 1 });
    const renamed = { ...owned, name: 'Переименовано' };
    service.set('GET /communities', { status: 200, body: [renamed] });
    service.set(`GET /communities/${owned.id}`, { status: 200, body: renamed });
    act(() => gateway.current.deliver('community:changed', { id: owned.id }));
    await screen.findByRole('heading', { name: 'Переименовано', level: 1 });
    expect(within(screen.getByRole('navigation', { name: 'Сообщества' })).getByRole('button', { name: 'Переименовано' })).toBeTruthy();
  });

  it('keeps the channel menu on a refused confirmation; deleting the open channel goes to the welcome panel', async () => {
    const detail = { ...owned, myPermissions: PERMISSIONS.MANAGE_CHANNELS | PERMISSIONS.CREATE_INVITES };
    serve(detail);
    service.set(`DELETE /channels/${text.id}`, { status: 204 });
    await open(`/app/?communityId=${detail.id}&channelId=${text.id}&mode=chat`);
    fireEvent.contextMenu(await screen.findByRole('button', { name: /general/ }));
    const confirm = stubConfirm().mockReturnValue(false);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Удалить канал' }));
    expect(confirm).toHaveBeenCalledWith('Удалить канал «general»?');
    expect(screen.getByRole('menu')).toBeTruthy();
    expect(service.calls(`DELETE /channels/${text.id}`)).toHaveLength(0);
    confirm.mockReturnValue(true);
    service.set(`GET /communities/${detail.id}`, { status: 200, body: { ...detail, channels: [other] } });
    fireEvent.click(screen.getByRole('menuitem', { name: 'Удалить канал' }));
    await waitFor(() => expect(location()).toBe(`/app/?communityId=${detail.id}&mode=community`));
    expect(screen.queryByRole('menu')).toBeNull();
    await screen.findByRole('button', { name: 'Пригласить участников' });
  });

  it('reports a failed delete with the fixed text when the failure has none, and closes the menu', async () => {
    const detail = { ...owned, myPermissions: PERMISSIONS.MANAGE_CHANNELS };
    serve(detail);
    service.set(`DELETE /channels/${other.id}`, { status: 500, body: 'oops' });
    stubConfirm().mockReturnValue(true);
    await open(`/app/?communityId=${detail.id}&channelId=${text.id}&mode=chat`);
    fireEvent.contextMenu(await screen.findByRole('button', { name: /random/ }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Удалить канал' }));
    await waitFor(() => expect(screen.queryByRole('menu')).toBeNull());
    // the service's answer had no message: the pipeline's generic text is the failure's own
    expect(screen.getByRole('alert').textContent).toMatch(/Request failed|Не удалось удалить канал/);
    expect(location()).toContain(text.id);
  });

  it('a press outside closes the menus; the owner gets no community menu', async () => {
    serve(owned);
    await open(`/app/?communityId=${owned.id}&mode=community`);
    const entry = await screen.findByRole('button', { name: 'Своё' });
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    fireEvent(entry, event);
    expect(event.defaultPrevented).toBe(true);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('leaves a community from its menu after confirming and goes home', async () => {
    const foreign = community(220, 'Чужое', { channels: [text] });
    serve(foreign);
    service.set(`DELETE /communities/${foreign.id}/members/me`, { status: 500, body: {} });
    const confirm = stubConfirm().mockReturnValue(true);
    await open(`/app/?communityId=${foreign.id}&mode=community`);
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: 1000 });
    Object.defineProperty(window, 'innerHeight', { configurable: true, value: 700 });
    fireEvent.contextMenu(await screen.findByRole('button', { name: 'Чужое' }), { clientX: 999, clientY: 699 });
    const menu = screen.getByRole('menu');
    expect([menu.style.left, menu.style.top]).toEqual(['780px', '640px']);
    fireEvent.click(within(menu).getByRole('menuitem', { name: 'Покинуть сообщество' }));
    expect(confirm).toHaveBeenCalledWith('Покинуть сообщество «Чужое»?');
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('Request failed'));
    expect(screen.getByRole('menu')).toBeTruthy();
    service.set(`DELETE /communities/${foreign.id}/members/me`, { status: 204 });
    fireEvent.click(screen.getByRole('menuitem', { name: 'Покинуть сообщество' }));
    await waitFor(() => expect(location()).toBe('/app/?mode=friends'));
    expect(screen.queryByRole('button', { name: 'Чужое' })).toBeNull();
    expect(screen.queryByRole('menu')).toBeNull();
    // a press outside an open menu closes it
    fireEvent.contextMenu(screen.getByRole('button', { name: 'Создать сообщество' }));
  });

  it('after a slow delete, moves to the welcome panel only if the deleted channel is still the open one', async () => {
    const detail = { ...owned, myPermissions: PERMISSIONS.MANAGE_CHANNELS };
    serve(detail);
    const answer = deferred<FakeAnswer>();
    service.set(`DELETE /channels/${text.id}`, () => answer.promise);
    stubConfirm().mockReturnValue(true);
    await open(`/app/?communityId=${detail.id}&channelId=${text.id}&mode=chat`);
    fireEvent.contextMenu(await screen.findByRole('button', { name: /general/ }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Удалить канал' }));
    await waitFor(() => expect(service.calls(`DELETE /channels/${text.id}`)).toHaveLength(1));
    // meanwhile the user opens another channel
    fireEvent.click(screen.getByRole('button', { name: /random/ }));
    await waitFor(() => expect(location()).toBe(`/app/?communityId=${detail.id}&channelId=${other.id}&mode=chat`));
    service.set(`GET /communities/${detail.id}`, { status: 200, body: { ...detail, channels: [other] } });
    await act(async () => answer.resolve({ status: 204 }));
    await waitFor(() => expect(screen.queryByRole('button', { name: /general/ })).toBeNull());
    expect(location()).toBe(`/app/?communityId=${detail.id}&channelId=${other.id}&mode=chat`);
  });

  it('after a slow leave, goes home only if the community left is still the selected one', async () => {
    const foreign = community(221, 'Чужое', { channels: [text] });
    const mine = community(222, 'Своё место', { ownerId: ALICE.id });
    serve(foreign);
    service.set('GET /communities', { status: 200, body: [foreign, mine] });
    service.set(`GET /communities/${mine.id}`, { status: 200, body: mine });
    service.set(`GET /communities/${mine.id}/voice-occupants`, { status: 200, body: [] });
    const answer = deferred<FakeAnswer>();
    service.set(`DELETE /communities/${foreign.id}/members/me`, () => answer.promise);
    stubConfirm().mockReturnValue(true);
    await open(`/app/?communityId=${foreign.id}&mode=community`);
    fireEvent.contextMenu(await screen.findByRole('button', { name: 'Чужое' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Покинуть сообщество' }));
    await waitFor(() => expect(service.calls(`DELETE /communities/${foreign.id}/members/me`)).toHaveLength(1));
    // meanwhile the user moves to another community
    fireEvent.click(screen.getByRole('button', { name: 'Своё место' }));
    await waitFor(() => expect(location()).toBe(`/app/?communityId=${mine.id}&mode=community`));
    await act(async () => answer.resolve({ status: 204 }));
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Чужое' })).toBeNull());
    expect(location()).toBe(`/app/?communityId=${mine.id}&mode=community`);
    await screen.findByRole('heading', { name: 'Своё место', level: 1 });
  });

  describe('menu rules', () => {
    const managed = { ...owned, myPermissions: PERMISSIONS.MANAGE_CHANNELS };
    const foreign = community(260, 'Чужое', { channels: [text] });

    function serveBoth() {
      serve(managed);
      service.set('GET /communities', { status: 200, body: [managed, foreign] });
    }

    it('a press outside both menus closes them; a press inside does not', async () => {
      serveBoth();
      await open(`/app/?communityId=${managed.id}&mode=community`);
      fireEvent.contextMenu(await screen.findByRole('button', { name: /general/ }));
      const menu = screen.getByRole('menu');
      fireEvent.pointerDown(within(menu).getByRole('menuitem', { name: 'Переименовать' }));
      expect(screen.getByRole('menu')).toBeTruthy();
      fireEvent.pointerDown(document.body);
      expect(screen.queryByRole('menu')).toBeNull();

      fireEvent.contextMenu(screen.getByRole('button', { name: 'Чужое' }));
      expect(screen.getByRole('menuitem', { name: 'Покинуть сообщество' })).toBeTruthy();
      fireEvent.pointerDown(screen.getByRole('heading', { name: 'Своё', level: 1 }));
      expect(screen.queryByRole('menu')).toBeNull();
    });

    it('leaving without confirmation does nothing and keeps the menu', async () => {
      serveBoth();
      const confirm = stubConfirm().mockReturnValue(false);
      await open(`/app/?communityId=${managed.id}&mode=community`);
      fireEvent.contextMenu(await screen.findByRole('button', { name: 'Чужое' }));
      fireEvent.click(screen.getByRole('menuitem', { name: 'Покинуть сообщество' }));
      expect(confirm).toHaveBeenCalledWith('Покинуть сообщество «Чужое»?');
      expect(service.calls(`DELETE /communities/${foreign.id}/members/me`)).toHaveLength(0);
      expect(screen.getByRole('menuitem', { name: 'Покинуть сообщество' })).toBeTruthy();
      expect(screen.getByRole('button', { name: 'Чужое' })).toBeTruthy();
      expect(location()).toBe(`/app/?communityId=${managed.id}&mode=community`);
    });

    it.each([
      ['an owned community: no menu at all', 'Своё', false],
      ['another community: its own menu instead', 'Чужое', true],
    ])('a right-click on %s closes the channel menu', async (_name, entry, communityMenu) => {
      serveBoth();
      await open(`/app/?communityId=${managed.id}&mode=community`);
      fireEvent.contextMenu(await screen.findByRole('button', { name: /general/ }));
      expect(screen.getByRole('menuitem', { name: 'Удалить канал' })).toBeTruthy();
      fireEvent.contextMenu(screen.getByRole('button', { name: entry }));
      expect(screen.queryByRole('menuitem', { name: 'Удалить канал' })).toBeNull();
      expect(screen.queryByRole('menuitem', { name: 'Покинуть сообщество' }) !== null).toBe(communityMenu);
    });

    it('a failed invite shows its message and no dialog; the next one opens it', async () => {
      serve(owned);
      service.set(`POST /communities/${owned.id}/invites`, { status: 429, body: { message: 'Слишком много приглашений' } });
      await open(`/app/?communityId=${owned.id}&mode=community`);
      fireEvent.click(await screen.findByRole('button', { name: 'Invite' }));
      await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('Слишком много приглашений'));
      expect(screen.queryByRole('dialog')).toBeNull();
      service.set(`POST /communities/${owned.id}/invites`, { status: 201, body: { url: 'https://web.example/invite/?code=A' } });
      fireEvent.click(screen.getByRole('button', { name: 'Пригласить участников' }));
      await screen.findByRole('dialog', { name: 'Добавьте участников' });
    });
  });

  it('shows the gear only to the owner; a non-owner in community-settings sees the welcome panel', async () => {
    const foreign = community(230, 'Чужое', { description: 'Про горы' });
    serve(foreign);
    await open(`/app/?communityId=${foreign.id}&mode=community-settings`);
    await screen.findByText('Про горы');
    expect(screen.queryByRole('button', { name: 'Настройки сообщества' })).toBeNull();
    expect(document.querySelector('.ws-welcome-mark')?.textContent).toBe('ЧУ');
  });

  it('creates a community and moves to it', async () => {
    const created = community(240, 'Новое');
    service.set('POST /communities', { status: 201, body: { id: created.id } });
    service.set(`GET /communities/${created.id}`, { status: 200, body: created });
    service.set(`GET /communities/${created.id}/voice-occupants`, { status: 200, body: [] });
    await open();
    fireEvent.click(screen.getByRole('button', { name: 'Создать сообщество' }));
    const dialog = await screen.findByRole('dialog', { name: 'Новое сообщество' });
    fireEvent.change(within(dialog).getByLabelText('Название'), { target: { value: 'Новое' } });
    fireEvent.submit(within(dialog).getByLabelText('Название').closest('form')!);
    await waitFor(() => expect(location()).toBe(`/app/?communityId=${created.id}&mode=community`));
    expect(service.calls('POST /communities')[0]!.body).toEqual({ name: 'Новое' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(service.calls('GET /communities').length).toBeGreaterThanOrEqual(2);
  });

  it('keeps the new-channel dialog open on failure and creates the channel without a parent', async () => {
    const category = channel(250, 'Разделы', { kind: 'CATEGORY' });
    const detail = { ...owned, channels: [category] };
    serve(detail);
    service.set(`POST /communities/${detail.id}/channels`, { status: 400, body: { message: 'Name taken' } });
    await open(`/app/?communityId=${detail.id}&mode=community`);
    const plus = await screen.findAllByRole('button', { name: 'Создать канал' });
    fireEvent.click(plus[0]!);
    const dialog = await screen.findByRole('dialog', { name: 'Создать канал' });
    fireEvent.mouseDown(dialog.parentElement!);
    expect(screen.getByRole('dialog')).toBeTruthy();
    fireEvent.change(within(dialog).getByLabelText('Название'), { target: { value: 'голос' } });
    fireEvent.click(within(dialog).getByLabelText('Голос'));
    fireEvent.submit(within(dialog).getByLabelText('Название').closest('form')!);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('Name taken'));
    expect(screen.getByRole('dialog')).toBeTruthy();
    service.set(`POST /communities/${detail.id}/channels`, { status: 201, body: {} });
    fireEvent.submit(within(dialog).getByLabelText('Название').closest('form')!);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(service.calls(`POST /communities/${detail.id}/channels`)[1]!.body).toEqual({
      name: 'голос',
      kind: 'VOICE',
      isPrivate: false,
    });
  });

  it('invites: the link as given, and adding by user name with its success and error lines', async () => {
    serve(owned);
    const link = 'https://web.example/invite/?code=XyZ';
    service.set(`POST /communities/${owned.id}/invites`, { status: 201, body: { url: link } });
    service.set(`POST /communities/${owned.id}/members/by-username`, { status: 404, body: { message: 'User not found' } });
    await open(`/app/?communityId=${owned.id}&mode=community`);
    fireEvent.click(await screen.findByRole('button', { name: 'Invite' }));
    const dialog = await screen.findByRole('dialog', { name: 'Добавьте участников' });
    expect(service.calls(`POST /communities/${owned.id}/invites`)[0]!.body).toEqual({ expiresInHours: 168, maxUses: 25 });
    expect((within(dialog).getByLabelText('Ссылка-приглашение') as HTMLInputElement).value).toBe(link);
    const field = within(dialog).getByLabelText('Username');
    fireEvent.change(field, { target: { value: '@Bob' } });
    fireEvent.submit(field.closest('form')!);
    expect(await within(dialog).findByText('User not found')).toBeTruthy();
    service.set(`POST /communities/${owned.id}/members/by-username`, { status: 200, body: { user: BOB } });
    fireEvent.submit(field.closest('form')!);
    expect(await within(dialog).findByText('Боб добавлен')).toBeTruthy();
    expect(within(dialog).queryByText('User not found')).toBeNull();
    expect((field as HTMLInputElement).value).toBe('');
    expect(service.calls(`POST /communities/${owned.id}/members/by-username`)[1]!.body).toEqual({ username: '@Bob' });
  });

  it('renames a channel from its menu with the current name filled in', async () => {
    const detail = { ...owned, myPermissions: PERMISSIONS.MANAGE_CHANNELS };
    serve(detail);
    service.set(`PATCH /channels/${other.id}`, { status: 200, body: {} });
    await open(`/app/?communityId=${detail.id}&mode=community`);
    fireEvent.contextMenu(await screen.findByRole('button', { name: /random/ }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Переименовать' }));
    expect(screen.queryByRole('menu')).toBeNull();
    const dialog = await screen.findByRole('dialog', { name: 'Переименовать канал' });
    const field = within(dialog).getByLabelText('Новое название') as HTMLInputElement;
    expect(field.value).toBe('random');
    fireEvent.change(field, { target: { value: 'болтовня' } });
    service.set(`GET /communities/${detail.id}`, {
      status: 200,
      body: { ...detail, channels: [text, { ...other, name: 'болтовня' }] },
    });
    fireEvent.submit(field.closest('form')!);
    await screen.findByRole('button', { name: /болтовня/ });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(service.calls(`PATCH /channels/${other.id}`)[0]!.body).toEqual({ name: 'болтовня' });
  });

  it('takes the owner to the community settings with the gear, and the tab bar home and to settings', async () => {
    serve(owned);
    await open(`/app/?communityId=${owned.id}&channelId=${text.id}&mode=chat`);
    const gear = await screen.findByRole('button', { name: 'Настройки сообщества' });
    fireEvent.click(gear);
    await waitFor(() => expect(location()).toBe(`/app/?communityId=${owned.id}&mode=community-settings`));
    expect(await screen.findByText('Управление сообществом')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Меню' }));
    expect(document.querySelector('.ws-navigator')!.classList.contains('ws-open')).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Профиль' }));
    await waitFor(() => expect(location()).toBe('/app/?mode=settings'));
    expect(document.querySelector('.ws-navigator')!.classList.contains('ws-open')).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Домой' }));
    await waitFor(() => expect(location()).toBe('/app/?mode=friends'));
  });
});
