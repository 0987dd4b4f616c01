// The member menu of the selected community: who opened it for whom and where,
// the actions it runs, the friend and request sets it reads. Other screens (the
// member panel, the voice occupants) open it through `useMemberMenu`.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from 'react';
import { api } from '../core/api';
import type { CommunityDetail, CommunityMember, Conversation, User } from '../core/protocol';
import { Avatar } from '../messaging';
import type { MenuPoint } from './channelTree';
import { moderateMember, setMemberRole, type ModerationAction } from './communities';
import { openDirectConversation } from './directConversation';
import { clampMemberMenu, offeredActions } from './memberRules';
import { readFriendRequests, readFriends } from './records';

export const ACTION_FAILED = 'Не удалось выполнить действие';

export interface MemberMenuOpener {
  /**
   * Opens the member menu for the member of the selected community whose
   * `userId` is given, at a point of the window (clamped to stay inside it).
   * Nothing happens when no community is selected or it has no such member.
   */
  openMemberMenu(userId: string, point: MenuPoint): void;
}

const MemberMenuContext = createContext<MemberMenuOpener>({ openMemberMenu: () => undefined });

/** The workspace's operation "open the member menu for a member at a point". */
export function useMemberMenu(): MemberMenuOpener {
  return useContext(MemberMenuContext);
}

export interface MemberMenuProviderProps {
  user: User;
  community: CommunityDetail | null;
  /** Loads the community detail again; rejects when that fails. */
  refresh(): Promise<void>;
  /** The workspace's error line. */
  reportError(error: unknown, fallback: string): void;
  openConversation(conversation: Conversation, title: string): void;
  children: ReactNode;
}

interface OpenMenu {
  userId: string;
  at: MenuPoint;
  /** Where focus goes back to when the menu closes. */
  returnFocus: Element | null;
}

/** Holds the menu state for as long as a community is selected and renders the open menu. */
export function MemberMenuProvider(props: MemberMenuProviderProps) {
  const { community, refresh, reportError } = props;
  const communityId = community?.id ?? null;
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [busy, setBusy] = useState(false);
  const [friends, setFriends] = useState<ReadonlySet<string>>(new Set());
  const [pending, setPending] = useState<ReadonlySet<string>>(new Set());
  // member id + role id -> the checkbox state shown while its request runs
  const [marks, setMarks] = useState<ReadonlyMap<string, boolean>>(new Map());

  // Everything of the menu belongs to one community, so another community
  // drops it in the render that shows that community. An effect would drop it
  // only after that render, and so also drop a menu opened in between.
  const [menuCommunityId, setMenuCommunityId] = useState(communityId);
  if (menuCommunityId !== communityId) {
    setMenuCommunityId(communityId);
    setMenu(null);
    setBusy(false);
    setMarks(new Map());
  }

  // Friend requests sent from the menu since the lists were asked for: the
  // lists may have been read before the service had them.
  const sentSinceLoad = useRef<Set<string>>(new Set());

  useEffect(() => {
    if (!communityId) return;
    let live = true;
    sentSinceLoad.current = new Set();
    Promise.all([api('/friends'), api('/friend-requests')])
      .then(([friendAnswer, requestAnswer]) => {
        if (!live) return;
        setFriends(new Set(readFriends(friendAnswer).map((entry) => entry.user.id)));
        const requested = readFriendRequests(requestAnswer).map((entry) => entry.user.id);
        setPending(new Set([...requested, ...sentSinceLoad.current]));
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [communityId]);

  const communityRef = useRef(community);
  communityRef.current = community;

  const openMemberMenu = useCallback((userId: string, point: MenuPoint) => {
    const current = communityRef.current;
    if (!current?.members.some((member) => member.userId === userId)) return;
    setMenu({
      userId,
      at: clampMemberMenu(point, { width: window.innerWidth, height: window.innerHeight }),
      returnFocus: document.activeElement,
    });
  }, []);
  const opener = useMemo(() => ({ openMemberMenu }), [openMemberMenu]);

  const menuRef = useRef(menu);
  menuRef.current = menu;
  const close = useCallback(() => {
    const open = menuRef.current;
    setMenu(null);
    if (open?.returnFocus instanceof HTMLElement && open.returnFocus.isConnected) open.returnFocus.focus();
  }, []);

  const member = menu && community ? community.members.find((entry) => entry.userId === menu.userId) : undefined;

  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    try {
      await action();
    } catch (error) {
      reportError(error, ACTION_FAILED);
    } finally {
      setBusy(false);
    }
  };

  const refreshReporting = () => refresh().catch((error: unknown) => reportError(error, ACTION_FAILED));

  const toggleRole = (target: CommunityMember, roleId: string, give: boolean) => {
    if (!community) return;
    const key = `${target.id} ${roleId}`;
    setMarks((current) => new Map(current).set(key, give));
    void run(async () => {
      try {
        await setMemberRole(community.id, roleId, target.id, give);
        await refreshReporting();
      } finally {
        setMarks((current) => {
          const next = new Map(current);
          next.delete(key);
          return next;
        });
      }
    });
  };

  const moderate = (target: CommunityMember, action: ModerationAction) => {
    if (!community) return;
    void run(async () => {
      await moderateMember(community.id, target.userId, action);
      if (action === 'KICK') close();
      await refreshReporting();
    });
  };

  const message = (target: CommunityMember) =>
    void run(async () => {
      const conversation = await openDirectConversation(target.userId);
      close();
      props.openConversation(conversation, target.user.displayName);
    });

  const befriend = (target: CommunityMember) =>
    void run(async () => {
      await api(`/friend-requests/${encodeURIComponent(target.userId)}`, { method: 'POST' });
      sentSinceLoad.current.add(target.userId);
      setPending((current) => new Set(current).add(target.userId));
    });

  return (
    <MemberMenuContext.Provider value={opener}>
      {props.children}
      {menu && community && member && (
        <MemberMenuView
          at={menu.at}
          community={community}
          userId={props.user.id}
          member={member}
          busy={busy}
          isFriend={friends.has(member.userId)}
          requestPending={pending.has(member.userId)}
          roleChecked={(roleId) =>
            marks.get(`${member.id} ${roleId}`) ?? member.roles.some((entry) => entry.role.id === roleId)
          }
          onClose={close}
          onMessage={() => message(member)}
          onBefriend={() => befriend(member)}
          onToggleRole={(roleId, give) => toggleRole(member, roleId, give)}
          onModerate={(action) => moderate(member, action)}
        />
      )}
    </MemberMenuContext.Provider>
  );
}

interface MemberMenuViewProps {
  at: MenuPoint;
  community: CommunityDetail;
  userId: string;
  member: CommunityMember;
  busy: boolean;
  isFriend: boolean;
  requestPending: boolean;
  roleChecked(roleId: string): boolean;
  onClose(): void;
  onMessage(): void;
  onBefriend(): void;
  onToggleRole(roleId: string, give: boolean): void;
  onModerate(action: ModerationAction): void;
}

function MemberMenuView(props: MemberMenuViewProps) {
  const { member, busy, onClose } = props;
  const offered = offeredActions(props.community, props.userId, member);
  const name = member.user.displayName;
  const box = useRef<HTMLDivElement>(null);

  // A press outside closes the menu; so does Escape, wherever focus is.
  useEffect(() => {
    const onPress = (event: Event) => {
      if (event.target instanceof Node && box.current?.contains(event.target)) return;
      onClose();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    document.addEventListener('pointerdown', onPress);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onPress);
      document.removeEventListener('keydown', onKey);
    };
  }, [onClose]);

  // Keyboard users land in the menu.
  useEffect(() => {
    const first = box.current?.querySelector<HTMLElement>('button:not(:disabled), input:not(:disabled)');
    (first ?? box.current)?.focus();
  }, [member.userId]);

  return (
    <div
      ref={box}
      className="ws-member-menu"
      role="dialog"
      aria-label={`Действия для ${name}`}
      tabIndex={-1}
      data-workspace-menu=""
      style={{ left: props.at.x, top: props.at.y }}
    >
      <div className="ws-member-menu-head">
        <Avatar name={name} assetId={member.user.avatarAssetId} size={36} />
        <strong>{name}</strong>
      </div>
      {offered.talk && (
        <section aria-label="Общение">
          <h4 aria-hidden="true">Общение</h4>
          <button type="button" disabled={busy} onClick={props.onMessage}>
            Написать личное сообщение
          </button>
          {props.requestPending ? (
            <button type="button" disabled>
              Заявка в друзья отправлена
            </button>
          ) : (
            !props.isFriend && (
              <button type="button" disabled={busy} onClick={props.onBefriend}>
                Добавить в друзья
              </button>
            )
          )}
        </section>
      )}
      {offered.roles && (
        <section aria-label="Роли">
          <h4 aria-hidden="true">Роли</h4>
          {offered.assignableRoles.map((role) => {
            const checked = props.roleChecked(role.id);
            return (
              <label key={role.id} className="ws-member-role">
                <input
                  type="checkbox"
                  checked={checked}
                  disabled={busy}
                  onChange={() => props.onToggleRole(role.id, !checked)}
                />
                <span className="ws-swatch" style={swatchStyle(role.color)} aria-hidden="true" />
                {role.name}
              </label>
            );
          })}
        </section>
      )}
      {offered.voice && (
        <section aria-label="Голос">
          <h4 aria-hidden="true">Голос</h4>
          <button type="button" disabled={busy} onClick={() => props.onModerate(member.voiceMuted ? 'UNMUTE' : 'MUTE')}>
            {member.voiceMuted ? 'Включить микрофон' : 'Отключить микрофон'}
          </button>
          <button
            type="button"
            disabled={busy}
            onClick={() => props.onModerate(member.voiceDeafened ? 'UNDEAFEN' : 'DEAFEN')}
          >
            {member.voiceDeafened ? 'Вернуть звук' : 'Отключить звук'}
          </button>
        </section>
      )}
      {offered.kick && (
        <button type="button" className="ws-danger" disabled={busy} onClick={() => props.onModerate('KICK')}>
          Исключить из сообщества
        </button>
      )}
      {offered.nothing && <p className="ws-member-menu-empty">Нет доступных действий</p>}
    </div>
  );
}

/** A role's colour as a swatch; a role without one gets the neutral line colour. */
export function swatchStyle(color: string | null): { background: string } {
  return { background: color ?? 'var(--line)' };
}
