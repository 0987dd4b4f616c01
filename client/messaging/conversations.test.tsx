import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Conversation } from '../core/protocol';
import { installFakeService, type FakeService } from '../core/session/testing/fakeService';
import { Avatar } from './Avatar';
import { ChatPane } from './ChatPane';
import { ConversationCloseButton } from './ConversationCloseButton';
import { GroupMembersPanel } from './GroupMembersPanel';
import { FakeGateway } from './testing/fakeGateway';
import { conversation, user } from './testing/records';

const shared = vi.hoisted(() => ({ gateway: null as unknown }));
vi.mock('../core/gateway', () => ({ connectGateway: () => shared.gateway, currentGateway: () => shared.gateway }));

let service: FakeService;
const me = user('Я');
const anna = user('Анна', { presence: 'OFFLINE' });
const boris = user('Борис');
const vera = user('Вера');

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
  shared.gateway = new FakeGateway();
  service = installFakeService();
});
afterEach(() => vi.unstubAllGlobals());

function openConversation(record: Conversation, onConversationChanged = vi.fn()) {
  service.set(`GET /channels/${record.id}/messages?limit=50`, { status: 200, body: [] });
  const view = render(
    <ChatPane
      channelId={record.id}
      userId={me.id}
      title="Анна"
      isConversation
      isGroup={record.kind === 'GROUP_DIRECT'}
      groupIconAssetId={record.iconAssetId}
      onConversationChanged={onConversationChanged}
      onBack={() => undefined}
    />,
  );
  return { ...view, onConversationChanged };
}

describe('conversation header', () => {
  it('has no hash, a back button and "Добавить людей"; only groups can be renamed', async () => {
    const direct = conversation({ participants: [me, anna] });
    const view = openConversation(direct);
    await screen.findByText('Начало линии Анна');
    expect(screen.getByLabelText('Вернуться в навигацию').getAttribute('title')).toBe('Назад');
    expect(screen.getByText('Добавить людей')).toBeTruthy();
    expect(screen.queryByLabelText('Переименовать группу')).toBeNull();
    expect(composerPlaceholder()).toBe('Сообщение в Анна');
    view.unmount();
    openConversation(conversation({ kind: 'GROUP_DIRECT', name: 'Поход', participants: [me, anna, boris] }));
    expect(screen.getByLabelText('Переименовать группу')).toBeTruthy();
  });
});

const composerPlaceholder = () => screen.getByLabelText<HTMLTextAreaElement>('Текст сообщения').placeholder;

describe('adding a person', () => {
  it('lists only friends outside the conversation and moves to the answer', async () => {
    const direct = conversation({ participants: [me, anna] });
    const grown = conversation({ kind: 'GROUP_DIRECT', participants: [me, anna, boris] });
    service.set('GET /friends', { status: 200, body: [anna, boris, vera].map((friend) => ({ id: `f-${friend.id}`, user: friend })) });
    service.set(`GET /conversations/${direct.id}`, { status: 200, body: direct });
    let release!: () => void;
    service.set(`POST /conversations/${direct.id}/participants`, () =>
      new Promise((resolve) => {
        release = () => resolve({ status: 200, body: grown });
      }),
    );
    const { onConversationChanged } = openConversation(direct);
    fireEvent.click(screen.getByText('Добавить людей'));
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText('Выберите одного друга для этой беседы.')).toBeTruthy();
    await within(dialog).findByText('Борис');
    expect(within(dialog).queryByText('Анна')).toBeNull();
    const [addBoris, addVera] = within(dialog).getAllByText('Добавить') as HTMLButtonElement[];
    fireEvent.click(addBoris!);
    expect(within(dialog).getByText('Добавляем...')).toBeTruthy();
    expect(addVera!.disabled).toBe(true);
    release();
    await waitFor(() => expect(onConversationChanged).toHaveBeenCalledWith(grown));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(service.calls(`POST /conversations/${direct.id}/participants`)[0]!.body).toEqual({ userId: boris.id });
  });

  it('says when every friend is already inside, and shows load failures', async () => {
    const group = conversation({ kind: 'GROUP_DIRECT', participants: [me, anna] });
    service.set('GET /friends', { status: 200, body: [{ id: 'f', user: anna }] });
    service.set(`GET /conversations/${group.id}`, { status: 200, body: group });
    openConversation(group);
    fireEvent.click(screen.getByText('Добавить людей'));
    expect(await screen.findByText('Все доступные друзья уже участвуют в беседе.')).toBeTruthy();
    fireEvent.click(screen.getByText('Закрыть'));
    service.set(`GET /conversations/${group.id}`, 'network-error');
    fireEvent.click(screen.getByText('Добавить людей'));
    expect(await screen.findByText('Не удалось подключиться к серверу.')).toBeTruthy();
    expect(screen.queryByText('Все доступные друзья уже участвуют в беседе.')).toBeNull();
  });
});

describe('group editor', () => {
  it('renames; a failure goes to the pane error line and keeps the editor open', async () => {
    const group = conversation({ kind: 'GROUP_DIRECT', name: 'Поход', participants: [me, anna, boris] });
    service.set(`PATCH /conversations/${group.id}`, { status: 500, body: {} });
    const { onConversationChanged } = openConversation(group);
    fireEvent.click(screen.getByLabelText('Переименовать группу'));
    const name = await screen.findByRole('textbox', { name: 'Название группы' });
    fireEvent.change(name, { target: { value: 'Горы' } });
    fireEvent.click(screen.getByText('Сохранить'));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('Request failed'));
    expect(screen.getByText('Групповая беседа')).toBeTruthy();
    const renamed = { ...group, name: 'Горы' };
    service.set(`PATCH /conversations/${group.id}`, { status: 200, body: renamed });
    fireEvent.click(screen.getByText('Сохранить'));
    await waitFor(() => expect(onConversationChanged).toHaveBeenCalledWith(renamed));
    expect(screen.queryByText('Групповая беседа')).toBeNull();
    expect(service.calls(`PATCH /conversations/${group.id}`).at(-1)!.body).toEqual({ name: 'Горы' });
  });

  it('refuses a non-picture for the group picture in the pane error line', async () => {
    const group = conversation({ kind: 'GROUP_DIRECT', name: 'Поход', participants: [me, anna] });
    openConversation(group);
    fireEvent.click(screen.getByLabelText('Переименовать группу'));
    await screen.findByRole('textbox', { name: 'Название группы' });
    const chooser = document.querySelector<HTMLInputElement>('input[type=file][accept="image/jpeg,image/png,image/webp"]')!;
    fireEvent.change(chooser, { target: { files: [new File(['%PDF'], 'a.pdf', { type: 'application/pdf' })] } });
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('Этот тип файла не поддерживается'));
    expect(service.requests.filter((request) => request.path.startsWith('/uploads'))).toHaveLength(0);
  });
});

describe('group members panel', () => {
  const group = conversation({ kind: 'GROUP_DIRECT', ownerId: me.id, participants: [me, anna, boris] });

  it('lists members with presence and the crown; only the owner gets menus, never on the own row', () => {
    const view = render(<GroupMembersPanel conversation={group} currentUserId={me.id} onError={() => undefined} />);
    expect(screen.getByText('Участники 3')).toBeTruthy();
    expect(screen.getByLabelText('Владелец')).toBeTruthy();
    expect(screen.queryByLabelText('Действия для Я')).toBeNull();
    expect(screen.getByLabelText('Действия для Анна')).toBeTruthy();
    expect(document.querySelectorAll('.ostrel-presence.offline')).toHaveLength(1);
    view.unmount();
    render(<GroupMembersPanel conversation={group} currentUserId={anna.id} onError={() => undefined} />);
    expect(screen.queryAllByText('•••')).toHaveLength(0);
  });

  it('removes after confirmation; the backdrop is inert while the request runs; failures go to the banner', async () => {
    let finish!: (answer: { status: number; body?: unknown }) => void;
    service.set(`DELETE /conversations/${group.id}/participants/${anna.id}`, () => new Promise((resolve) => (finish = resolve)));
    const onError = vi.fn();
    render(<GroupMembersPanel conversation={group} currentUserId={me.id} onError={onError} />);
    fireEvent.click(screen.getByLabelText('Действия для Анна'));
    fireEvent.click(screen.getByText('Исключить из группы'));
    expect(screen.getByText('Анна потеряет доступ к беседе и сможет вернуться только после нового приглашения.')).toBeTruthy();
    fireEvent.click(screen.getByText('Исключить'));
    expect(screen.getByText('Исключаем...')).toBeTruthy();
    fireEvent.mouseDown(document.querySelector('.ostrel-dialog-backdrop')!);
    expect(screen.getByText('Исключить участника?')).toBeTruthy();
    await act(async () => finish({ status: 403, body: { message: 'Только владелец' } }));
    expect(onError).toHaveBeenCalledWith('Только владелец');
    expect(screen.getByText('Исключить участника?')).toBeTruthy();
    // The member stays until the workspace reloads the conversation.
    expect(screen.getAllByText('Анна').length).toBeGreaterThan(0);
    service.set(`DELETE /conversations/${group.id}/participants/${anna.id}`, { status: 204 });
    fireEvent.click(screen.getByText('Исключить'));
    await waitFor(() => expect(screen.queryByText('Исключить участника?')).toBeNull());
  });
});

describe('leaving and hiding', () => {
  it('hides a direct conversation at once and asks before leaving a group', async () => {
    const direct = conversation({ participants: [me, anna] });
    const group = conversation({ kind: 'GROUP_DIRECT', name: 'Поход', participants: [me, anna, boris] });
    service.set(`DELETE /conversations/${direct.id}`, { status: 204 });
    service.set(`DELETE /conversations/${group.id}`, { status: 204 });
    const onLeft = vi.fn();
    const view = render(<ConversationCloseButton conversation={direct} currentUserId={me.id} onLeft={onLeft} />);
    fireEvent.click(screen.getByLabelText('Скрыть беседу'));
    await waitFor(() => expect(onLeft).toHaveBeenCalledWith(direct.id));
    view.unmount();
    render(<ConversationCloseButton conversation={group} currentUserId={me.id} onLeft={onLeft} />);
    fireEvent.click(screen.getByLabelText('Покинуть группу'));
    expect(screen.getByText('Покинуть «Поход»?')).toBeTruthy();
    expect(service.calls(`DELETE /conversations/${group.id}`)).toHaveLength(0);
    fireEvent.click(within(screen.getByRole('dialog')).getByText('Покинуть группу'));
    await waitFor(() => expect(onLeft).toHaveBeenCalledWith(group.id));
  });

  it('changes nothing when leaving fails', async () => {
    const direct = conversation({ participants: [me, anna] });
    service.set(`DELETE /conversations/${direct.id}`, { status: 500 });
    const onLeft = vi.fn();
    render(<ConversationCloseButton conversation={direct} currentUserId={me.id} onLeft={onLeft} />);
    fireEvent.click(screen.getByLabelText('Скрыть беседу'));
    await waitFor(() => expect(service.calls(`DELETE /conversations/${direct.id}`)).toHaveLength(1));
    await act(async () => undefined);
    expect(onLeft).not.toHaveBeenCalled();
  });
});

describe('Avatar', () => {
  it('shows initials until the address comes, and drops the answer of an earlier picture', async () => {
    const answers = new Map<string, (answer: { status: number; body?: unknown }) => void>();
    for (const id of ['pic-1', 'pic-2']) {
      service.set(`GET /assets/${id}/display`, () => new Promise((resolve) => answers.set(id, resolve)));
    }
    const view = render(<Avatar name="Анна Петрова" assetId="pic-1" />);
    const stamp = screen.getByRole('img', { name: 'Аватар Анна Петрова' });
    expect(stamp.textContent).toBe('АП');
    view.rerender(<Avatar name="Анна Петрова" assetId="pic-2" />);
    await waitFor(() => expect(answers.size).toBe(2));
    await act(async () => answers.get('pic-2')!({ status: 200, body: { url: 'https://assets.test/2.png' } }));
    await act(async () => answers.get('pic-1')!({ status: 200, body: { url: 'https://assets.test/1.png' } }));
    expect(stamp.querySelector('img')!.getAttribute('src')).toBe('https://assets.test/2.png');
    fireEvent.error(stamp.querySelector('img')!);
    expect(stamp.textContent).toBe('АП');
  });

  it('inside a named control hides itself and draws the initials without text of its own', () => {
    render(
      <button type="button" aria-label="Перевал">
        <Avatar name="Перевал" decorative />
      </button>,
    );
    expect(screen.queryByRole('img')).toBeNull();
    const button = screen.getByRole('button', { name: 'Перевал' });
    expect(button.textContent).toBe('');
    expect(button.querySelector('[aria-hidden="true"] [data-initials]')?.getAttribute('data-initials')).toBe('ПЕ');
  });

  it('keeps the initials for an unusable address', async () => {
    service.set('GET /assets/pic-3/display', { status: 200, body: { url: 'javascript:alert(1)' } });
    render(<Avatar name="Борис" assetId="pic-3" />);
    await waitFor(() => expect(service.calls('GET /assets/pic-3/display')).toHaveLength(1));
    await act(async () => undefined);
    expect(screen.getByRole('img').querySelector('img')).toBeNull();
  });
});
