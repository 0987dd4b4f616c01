import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeService, type FakeService } from '../core/session/testing/fakeService';
import type { Friend } from '../core/protocol';
import { FriendsScreen, visibleFriends, type FriendsView } from './FriendsScreen';
import { createFakeGateway, friend, person, request } from './testing/fixtures';

const gateway = vi.hoisted(() => ({ current: undefined as unknown as ReturnType<typeof createFakeGateway> }));
vi.mock('../core/gateway', () => ({
  connectGateway: () => gateway.current.connectGateway(),
  closeGateway: () => gateway.current.closeGateway(),
}));

const ANNA = person(11, 'Анна', { handle: 'anna_k', presence: 'IDLE' });
const BORIS = person(12, 'Борис', { handle: 'boris', presence: 'OFFLINE' });
const VERA = person(13, 'Вера @vv', { handle: 'vera', presence: 'DND' });
const GLEB = person(14, 'Глеб', { handle: 'gleb' });
const friends: Friend[] = [friend(1, ANNA), friend(2, BORIS), friend(3, VERA)];

let service: FakeService;
function makeProps() {
  return {
    onIncomingCount: vi.fn<(count: number) => void>(),
    onOpenChat: vi.fn<(channelId: string, title: string) => void>(),
    onStartCall: vi.fn<(channelId: string, title: string) => void>(),
  };
}
let props: ReturnType<typeof makeProps>;

beforeEach(() => {
  gateway.current = createFakeGateway();
  service = installFakeService({
    'GET /friends': { status: 200, body: friends },
    'GET /friend-requests': {
      status: 200,
      body: [request(1, 'INCOMING', GLEB), request(2, 'INCOMING', person(15, 'Дина')), request(3, 'OUTGOING', person(16, 'Егор'))],
    },
  });
  props = makeProps();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

function show(view: FriendsView = 'friends') {
  const result = render(<FriendsScreen view={view} {...props} />);
  return { ...result, rerenderView: (next: FriendsView) => result.rerender(<FriendsScreen view={next} {...props} />) };
}

const names = () => [...document.querySelectorAll('.ws-person strong')].map((node) => node.textContent);

describe('friends filter', () => {
  it.each([
    ['online', '', ['Анна', 'Вера @vv']],
    ['all', '', ['Анна', 'Борис', 'Вера @vv']],
    ['all', '  БОР ', ['Борис']],
    ['all', '@ann', ['Анна']],
    ['all', '@vv', ['Вера @vv']],
    ['all', 'a_k', ['Анна']],
    ['online', 'борис', []],
  ] as const)('tab %s with filter "%s"', (tab, filter, expected) => {
    expect(visibleFriends(friends, tab, filter).map((entry) => entry.user.displayName)).toEqual(expected);
  });
});

describe('friends view', () => {
  it('lists online friends first, all on "Все", with the notes when none stays', async () => {
    show();
    await screen.findByText('Анна');
    expect(names()).toEqual(['Анна', 'Вера @vv']);
    expect(screen.getAllByText('В сети').length).toBeGreaterThan(1);
    expect(props.onIncomingCount).toHaveBeenLastCalledWith(2);
    fireEvent.click(screen.getByRole('tab', { name: 'Все' }));
    expect(names()).toEqual(['Анна', 'Борис', 'Вера @vv']);
    expect(screen.getByText('Не в сети')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Поиск друзей'), { target: { value: 'нет такого' } });
    expect(screen.getByText('Список друзей пуст')).toBeTruthy();
    fireEvent.click(screen.getByRole('tab', { name: 'В сети' }));
    expect(screen.getByText('Сейчас никого нет в сети')).toBeTruthy();
    expect(screen.getByText('Добавьте человека по уникальному username.')).toBeTruthy();
  });

  it('follows presence events and reloads on notifications', async () => {
    show();
    await screen.findByText('Анна');
    act(() => gateway.current.deliver('presence:changed', { userId: BORIS.id, presence: 'ONLINE' }));
    expect(names()).toEqual(['Анна', 'Борис', 'Вера @vv']);
    const before = service.calls('GET /friends').length;
    act(() => gateway.current.deliver('notification:created', { title: 'x', body: 'y' }));
    await waitFor(() => expect(service.calls('GET /friends').length).toBe(before + 1));
    expect(service.calls('GET /friend-requests').length).toBe(before + 1);
  });

  it('opens one action menu at a time; removing asks first and reloads', async () => {
    const confirm = vi.fn<(text?: string) => boolean>(() => false);
    vi.stubGlobal('confirm', confirm);
    show();
    await screen.findByText('Анна');
    fireEvent.click(screen.getByRole('button', { name: 'Действия с Анна' }));
    fireEvent.click(screen.getByRole('button', { name: 'Действия с Вера @vv' }));
    expect(screen.getAllByRole('menu')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Действия с Вера @vv' }));
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Действия с Анна' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Удалить из друзей' }));
    expect(confirm).toHaveBeenCalledWith('Удалить Анна из друзей? История личной беседы будет сброшена.');
    expect(service.requests.some((entry) => entry.method === 'DELETE')).toBe(false);

    confirm.mockReturnValue(true);
    service.set(`DELETE /friends/${friends[0]!.id}`, { status: 500, body: {} });
    fireEvent.click(screen.getByRole('menuitem', { name: 'Удалить из друзей' }));
    expect(await screen.findByRole('alert')).toBeTruthy();
    service.set(`DELETE /friends/${friends[0]!.id}`, { status: 204 });
    service.set('GET /friends', { status: 200, body: friends.slice(1) });
    fireEvent.click(screen.getByRole('menuitem', { name: 'Удалить из друзей' }));
    await waitFor(() => expect(names()).toEqual(['Вера @vv']));
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('"Написать" and the call open the direct conversation; a failure shows nothing', async () => {
    const chat = {
      id: '00000000-0000-4000-8000-0000000000aa',
      kind: 'DIRECT',
      name: null,
      iconAssetId: null,
      ownerId: null,
      participants: [ANNA],
      lastMessage: null,
      lastReadSequence: 0,
      latestSequence: 0,
      unreadCount: 0,
    };
    service.set('POST /conversations', { status: 200, body: chat });
    show();
    await screen.findByText('Анна');
    fireEvent.click(screen.getAllByRole('button', { name: 'Написать' })[0]!);
    await waitFor(() => expect(props.onOpenChat).toHaveBeenCalledWith(chat.id, 'Анна'));
    expect(service.calls('POST /conversations')[0]!.body).toEqual({ participantIds: [ANNA.id] });
    fireEvent.click(screen.getByRole('button', { name: 'Действия с Анна' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Начать голосовой звонок' }));
    await waitFor(() => expect(props.onStartCall).toHaveBeenCalledWith(chat.id, 'Анна'));
    service.set('POST /conversations', 'network-error');
    fireEvent.click(screen.getAllByRole('button', { name: 'Написать' })[1]!);
    await act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(props.onOpenChat).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('adding friends', () => {
  it('searches only from two characters, sends the text as typed, and sends a request', async () => {
    service.set('GET /users/search?q=%20gl%20', { status: 200, body: [GLEB, ANNA] });
    service.set(`POST /friend-requests/${GLEB.id}`, { status: 201, body: {} });
    show();
    await screen.findByText('Анна');
    fireEvent.click(screen.getByRole('tab', { name: 'Добавить в друзья' }));
    const field = screen.getByPlaceholderText('Введите уникальное имя пользователя');
    fireEvent.change(field, { target: { value: ' g ' } });
    expect(screen.getByText('Никого не нашли')).toBeTruthy();
    fireEvent.submit(field.closest('form')!);
    await act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(service.requests.filter((entry) => entry.path.startsWith('/users/search'))).toHaveLength(0);
    fireEvent.change(field, { target: { value: ' gl ' } });
    fireEvent.submit(field.closest('form')!);
    await screen.findByText('@gleb');
    const before = service.calls('GET /friends').length;
    const row = screen.getByText('@gleb').closest('li')!;
    fireEvent.click(within(row).getByRole('button', { name: 'Добавить' }));
    await waitFor(() => expect(screen.queryByText('@gleb')).toBeNull());
    expect(service.calls(`POST /friend-requests/${GLEB.id}`)).toHaveLength(1);
    await waitFor(() => expect(service.calls('GET /friends').length).toBe(before + 1));

    service.set(`POST /friend-requests/${ANNA.id}`, { status: 409, body: { message: 'Already friends' } });
    fireEvent.click(within(screen.getByText('@anna_k').closest('li')!).getByRole('button', { name: 'Добавить' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Already friends');
    expect(screen.getByText('@anna_k')).toBeTruthy();
  });
});

describe('requests view', () => {
  it('shows the counted tabs, accepts a request and keeps the friends view state across views', async () => {
    service.set(`PATCH /friend-requests/${request(1, 'INCOMING', GLEB).id}`, { status: 200, body: {} });
    const view = show();
    await screen.findByText('Анна');
    fireEvent.click(screen.getByRole('tab', { name: 'Все' }));
    view.rerenderView('requests');
    expect(screen.getByRole('heading', { name: 'Заявки' })).toBeTruthy();
    expect(screen.getByRole('tab', { name: 'Входящие 2' })).toBeTruthy();
    expect(screen.getByRole('tab', { name: 'Исходящие 1' })).toBeTruthy();
    expect(screen.getAllByText('хочет добавить вас в друзья')).toHaveLength(2);
    service.set('GET /friend-requests', { status: 200, body: [request(3, 'OUTGOING', person(16, 'Егор'))] });
    fireEvent.click(within(screen.getByText('Глеб').closest('li')!).getByRole('button', { name: 'Принять' }));
    await waitFor(() => expect(props.onIncomingCount).toHaveBeenLastCalledWith(0));
    expect(service.calls(`PATCH /friend-requests/${request(1, 'INCOMING', GLEB).id}`)[0]!.body).toEqual({ accept: true });
    expect(screen.getByText('Нет новых заявок')).toBeTruthy();
    expect(screen.getByRole('tab', { name: 'Входящие' })).toBeTruthy();
    fireEvent.click(screen.getByRole('tab', { name: 'Исходящие 1' }));
    expect(screen.getByText('заявка отправлена')).toBeTruthy();
    view.rerenderView('friends');
    expect(screen.getByRole('tab', { name: 'Все' }).getAttribute('aria-selected')).toBe('true');
  });
});
