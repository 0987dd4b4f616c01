import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderScreen } from '../account/testing/renderScreen';
import { setAccessToken } from '../core/api';
import { PERMISSIONS, type CommunityDetail, type CommunityMember, type Role, type User } from '../core/protocol';
import { ALICE, installFakeService, type FakeAnswer, type FakeService } from '../core/session/testing/fakeService';
import { MemberMenuProvider, useMemberMenu } from './MemberMenu';
import { community, createFakeGateway, deferred, person, uuid } from './testing/fixtures';
import { WorkspacePage } from './Workspace';

const gateway = vi.hoisted(() => ({ current: undefined as unknown as ReturnType<typeof createFakeGateway> }));
vi.mock('../core/gateway', () => ({
  connectGateway: () => gateway.current.connectGateway(),
  currentGateway: () => gateway.current.connection,
  closeGateway: () => gateway.current.closeGateway(),
}));

const everyone: Role = { id: uuid(700), name: 'everyone', color: null, position: 0, permissions: 0, isDefault: true };
const moderator: Role = { id: uuid(701), name: 'Модератор', color: '#8b6cff', position: 1, permissions: 0, isDefault: false };
const BOB = person(2, 'Боб', { statusText: 'в горах', presence: 'IDLE' });

function member(n: number, user: User, roles: Role[], extra: Partial<CommunityMember> = {}): CommunityMember {
  return {
    id: uuid(800 + n),
    userId: user.id,
    user,
    nickname: null,
    roles: [everyone, ...roles].map((role) => ({ role })),
    voiceMuted: false,
    voiceDeafened: false,
    ...extra,
  };
}

const club = community(600, 'Клуб', {
  ownerId: ALICE.id,
  myPermissions: PERMISSIONS.MANAGE_ROLES | PERMISSIONS.MUTE_MEMBERS | PERMISSIONS.KICK_MEMBERS,
  roles: [everyone, moderator],
  members: [member(1, ALICE, []), member(2, BOB, [], { nickname: 'Бобби', voiceMuted: true })],
});

let service: FakeService;
const detailPath = `GET /communities/${club.id}`;

beforeEach(() => {
  gateway.current = createFakeGateway();
  setAccessToken(null);
  service = installFakeService({
    'POST /auth/refresh': { status: 200, body: { accessToken: 'tok' } },
    'GET /me': { status: 200, body: ALICE },
    'GET /communities': { status: 200, body: [club] },
    [detailPath]: { status: 200, body: club },
    [`GET /communities/${club.id}/voice-occupants`]: { status: 200, body: [] },
    'GET /conversations': { status: 200, body: [] },
    'GET /friend-requests': { status: 200, body: [] },
    'GET /friends': { status: 200, body: [] },
    'GET /calls/open': { status: 200, body: [] },
  });
  Object.defineProperty(window, 'innerWidth', { configurable: true, value: 1200 });
  Object.defineProperty(window, 'innerHeight', { configurable: true, value: 800 });
});

afterEach(() => {
  vi.restoreAllMocks();
});

async function openPanel() {
  renderScreen(<WorkspacePage />, `/app/?communityId=${club.id}&mode=community`);
  return screen.findByRole('complementary', { name: 'Участники' });
}

function openMenuOf(name: string) {
  fireEvent.click(screen.getByRole('button', { name: `Действия для ${name}` }));
  return screen.getByRole('dialog', { name: `Действия для ${name}` });
}

describe('member panel', () => {
  it('lists members with crown, nickname, status and role badges', async () => {
    const withRole = { ...club, members: [club.members[0]!, member(2, BOB, [moderator], { nickname: 'Бобби' })] };
    service.set(detailPath, { status: 200, body: withRole });
    const panel = await openPanel();
    expect(within(panel).getByRole('heading', { name: 'Участники - 2' })).toBeTruthy();
    const rows = within(panel).getAllByRole('listitem');
    expect(within(rows[0]!).getByRole('img', { name: 'Владелец' }).getAttribute('title')).toBe('Владелец');
    expect(within(rows[1]!).queryByRole('img', { name: 'Владелец' })).toBeNull();
    expect(rows[1]!.textContent).toContain('Бобби');
    expect(rows[1]!.textContent).toContain('в горах');
    const badge = within(rows[1]!).getByText('Модератор');
    expect(badge.style.color).toBe('#8b6cff');
    // the default role has no badge
    expect(within(panel).queryByText('everyone')).toBeNull();
  });

  it('opens the menu below "•••" and on a right-click at the pointer, clamped; Escape and a press outside close it', async () => {
    const panel = await openPanel();
    const more = within(panel).getByRole('button', { name: 'Действия для Боб' });
    vi.spyOn(more, 'getBoundingClientRect').mockReturnValue({ right: 1190, bottom: 100 } as DOMRect);
    more.focus();
    fireEvent.click(more);
    let menu = screen.getByRole('dialog', { name: 'Действия для Боб' });
    expect([menu.style.left, menu.style.top]).toEqual(['914px', '105px']);
    // keyboard users land on the first action
    expect(menu.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(more);

    fireEvent.contextMenu(within(panel).getAllByRole('listitem')[1]!, { clientX: 1100, clientY: 790 });
    menu = screen.getByRole('dialog', { name: 'Действия для Боб' });
    expect([menu.style.left, menu.style.top]).toEqual(['914px', '390px']);
    // a press inside keeps it open, one outside closes it
    fireEvent.pointerDown(menu);
    expect(screen.getByRole('dialog')).toBeTruthy();
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('opens for a user id through the workspace operation; an unknown user opens nothing', async () => {
    let opener: ReturnType<typeof useMemberMenu> | undefined;
    function VoiceWidget() {
      opener = useMemberMenu();
      return null;
    }
    renderScreen(
      <MemberMenuProvider user={ALICE} community={club} refresh={async () => undefined} reportError={() => undefined} openConversation={() => undefined}>
        <VoiceWidget />
      </MemberMenuProvider>,
    );
    act(() => opener!.openMemberMenu(uuid(4242), { x: 10, y: 10 }));
    expect(screen.queryByRole('dialog')).toBeNull();
    act(() => opener!.openMemberMenu(BOB.id, { x: 2, y: 3 }));
    const menu = screen.getByRole('dialog', { name: 'Действия для Боб' });
    expect([menu.style.left, menu.style.top]).toEqual(['8px', '8px']);
  });

  it('a menu opened as the community arrives stays open; another community closes it', () => {
    // A click can land after the render that shows a community and before that
    // render's effects have run. A child's effect opens the menu in exactly that
    // moment: a child's effects run before its parent's.
    function OpensOnArrival({ arrived }: { arrived: boolean }) {
      const { openMemberMenu } = useMemberMenu();
      useEffect(() => {
        if (arrived) openMemberMenu(BOB.id, { x: 2, y: 3 });
      }, [arrived, openMemberMenu]);
      return null;
    }
    const showing = (detail: CommunityDetail | null) => (
      <MemberMenuProvider user={ALICE} community={detail} refresh={async () => undefined} reportError={() => undefined} openConversation={() => undefined}>
        <OpensOnArrival arrived={detail !== null} />
      </MemberMenuProvider>
    );
    const view = render(showing(null));
    view.rerender(showing(club));
    expect(screen.getByRole('dialog', { name: 'Действия для Боб' })).toBeTruthy();
    view.rerender(showing({ ...club, id: uuid(601) }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('shows the voice state of the member and sends the opposite action, then refreshes', async () => {
    service.set(`POST /communities/${club.id}/moderate/${BOB.id}`, { status: 204 });
    await openPanel();
    const menu = openMenuOf('Боб');
    expect(within(menu).getByRole('button', { name: 'Отключить звук' })).toBeTruthy();
    const loads = service.calls(detailPath).length;
    fireEvent.click(within(menu).getByRole('button', { name: 'Включить микрофон' }));
    await waitFor(() => expect(service.calls(detailPath).length).toBe(loads + 1));
    expect(service.calls(`POST /communities/${club.id}/moderate/${BOB.id}`)[0]!.body).toEqual({ action: 'UNMUTE' });
  });

  it('a role tick shows at once, is disabled while it runs, and the unchanged detail decides after a failure', async () => {
    const put = `PUT /communities/${club.id}/roles/${moderator.id}/members/${uuid(802)}`;
    const answer = deferred<FakeAnswer>();
    service.set(put, () => answer.promise);
    await openPanel();
    const menu = openMenuOf('Боб');
    const box = within(menu).getByRole('checkbox', { name: 'Модератор' }) as HTMLInputElement;
    expect(box.checked).toBe(false);
    fireEvent.click(box);
    expect(box.checked).toBe(true);
    expect(box.disabled).toBe(true);
    expect((within(menu).getByRole('button', { name: 'Исключить из сообщества' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer.resolve({ status: 403, body: { message: 'You can only manage members ranked below you' } }));
    await waitFor(() => expect(box.disabled).toBe(false));
    expect(box.checked).toBe(false);
    expect(screen.getByRole('alert').textContent).toContain('You can only manage members ranked below you');
    // the menu stays open after a failure
    expect(screen.getByRole('dialog', { name: 'Действия для Боб' })).toBeTruthy();
  });

  it('a failure without a message shows the fixed text', async () => {
    service.set(`POST /communities/${club.id}/moderate/${BOB.id}`, { status: 500, body: '' });
    await openPanel();
    fireEvent.click(within(openMenuOf('Боб')).getByRole('button', { name: 'Отключить звук' }));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toMatch(/.+/));
  });

  it('kicking closes the menu and refreshes', async () => {
    service.set(`POST /communities/${club.id}/moderate/${BOB.id}`, { status: 204 });
    await openPanel();
    service.set(detailPath, { status: 200, body: { ...club, members: [club.members[0]!] } });
    fireEvent.click(within(openMenuOf('Боб')).getByRole('button', { name: 'Исключить из сообщества' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    await screen.findByRole('heading', { name: 'Участники - 1' });
  });

  it.each([
    ['a friend: no friend request offered', { friends: [BOB] }, null],
    ['an incoming request: shown as sent', { incoming: [BOB] }, 'Заявка в друзья отправлена'],
    ['nobody: the request is offered', {}, 'Добавить в друзья'],
  ])('friendship: %s', async (_case, sets: { friends?: (typeof BOB)[]; incoming?: (typeof BOB)[] }, shown) => {
    service.set('GET /friends', { status: 200, body: (sets.friends ?? []).map((user, i) => ({ id: uuid(900 + i), user })) });
    service.set('GET /friend-requests', {
      status: 200,
      body: (sets.incoming ?? []).map((user, i) => ({ id: uuid(950 + i), direction: 'INCOMING', user })),
    });
    await openPanel();
    await waitFor(() => expect(service.calls('GET /friends').length).toBeGreaterThan(0));
    await act(async () => undefined);
    const menu = openMenuOf('Боб');
    const offered = within(menu).queryAllByRole('button', { name: /друзья/ });
    expect(offered.map((button) => button.textContent)).toEqual(shown ? [shown] : []);
  });

  it('a sent friend request turns into the disabled mark, also when the friend lists read before it answer after it; a direct message opens the chat and closes the menu', async () => {
    service.set(`POST /friend-requests/${BOB.id}`, { status: 201, body: {} });
    const requests = deferred<FakeAnswer>();
    service.set('GET /friend-requests', () => requests.promise);
    const conversationId = uuid(777);
    service.set('POST /conversations', {
      status: 201,
      body: {
        id: conversationId,
        kind: 'DIRECT',
        name: null,
        iconAssetId: null,
        ownerId: null,
        participants: [ALICE, BOB],
        lastMessage: null,
        lastReadSequence: 0,
        latestSequence: 0,
        unreadCount: 0,
      },
    });
    await openPanel();
    const menu = openMenuOf('Боб');
    fireEvent.click(within(menu).getByRole('button', { name: 'Добавить в друзья' }));
    const sent = (await within(menu).findByRole('button', { name: 'Заявка в друзья отправлена' })) as HTMLButtonElement;
    expect(sent.disabled).toBe(true);
    await act(async () => requests.resolve({ status: 200, body: [] }));
    expect(within(menu).getByRole('button', { name: 'Заявка в друзья отправлена' })).toBe(sent);
    fireEvent.click(within(menu).getByRole('button', { name: 'Написать личное сообщение' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(service.calls('POST /conversations')[0]!.body).toEqual({ participantIds: [BOB.id] });
    await waitFor(() => expect(screen.getByTestId('location').textContent).toContain(`channelId=${conversationId}`));
    expect(screen.getByTestId('location').textContent).toContain('name=%D0%91%D0%BE%D0%B1');
  });

  it('the owner\'s own menu offers the roles and nothing else', async () => {
    await openPanel();
    const menu = openMenuOf(ALICE.displayName);
    expect(within(menu).getByRole('checkbox', { name: 'Модератор' })).toBeTruthy();
    expect(within(menu).queryByRole('button')).toBeNull();
    expect(within(menu).queryByText('Нет доступных действий')).toBeNull();
  });
});
