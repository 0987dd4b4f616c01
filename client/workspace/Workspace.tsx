// The page /app/: the sign-in gate, then the frame of rail, navigator, main
// stage and side panel, with the dialogs and menus on top.
import {
  lazy,
  Suspense,
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  type MouseEvent,
  type MutableRefObject,
  type ReactNode,
} from 'react';
import { useNavigate } from 'react-router';
import { Brand } from '../app/ui/Brand';
import { BusyStatus } from '../app/ui/BusyStatus';
import { hasPermission, type Channel, type Community, type CommunityMember, type User } from '../core/protocol';
import { useAuth } from '../core/session';
import {
  CHANNEL_MENU_ROOM,
  COMMUNITY_MENU_ROOM,
  clampMenu,
  type MenuPoint,
} from './channelTree';
import { createInvite, deleteChannel, leaveCommunity } from './communities';
import { FriendsScreen } from './FriendsScreen';
import { ChatPane, GroupMembersPanel, conversationTitle, sortConversations, useOutbox } from '../messaging';
import { MemberMenuProvider, useMemberMenu, type MemberMenuOpener } from './MemberMenu';
import { MemberPanel } from './MemberPanel';
import { Navigator } from './Navigator';
import { Placeholder } from './placeholders';
import { Rail } from './Rail';
import { loadAccountSettings, loadCommunitySettings, prefetchLaterScreens } from './laterScreens';
import { failureText } from './records';
import { useCalls, type CallVoice, type Calls } from './useCalls';
import { useWorkspaceData, type WorkspaceData } from './useWorkspaceData';
import { useWorkspaceRoute } from './useWorkspaceRoute';
import { WelcomePanel } from './WelcomePanel';
import { SystemNotifications } from '../voice/NotificationPrompt';
import { useVoice, type Voice } from '../voice';
import { callTitle } from '../voice/calls';
import { IncomingCallCard } from '../voice/IncomingCallCard';
import './workspace.css';

export const CONNECTING_TEXT = 'Соединяем линии...';
/** What the main stage shows while the route asks for a voice room that is not on view yet. */
export const VOICE_CONNECTING_TEXT = 'Подключаем голосовую линию...';

// The room screen comes with the media client, loaded only when a room starts.
const VoiceRoomScreen = lazy(() => import('../voice/VoiceRoomScreen'));
// Dialogs load when first opened, which keeps the workspace's first load small.
const dialogs = () => import('./communityDialogs');
const NewCommunityDialog = lazy(() => dialogs().then((module) => ({ default: module.NewCommunityDialog })));
const NewChannelDialog = lazy(() => dialogs().then((module) => ({ default: module.NewChannelDialog })));
const RenameChannelDialog = lazy(() => dialogs().then((module) => ({ default: module.RenameChannelDialog })));
const InviteDialog = lazy(() => dialogs().then((module) => ({ default: module.InviteDialog })));
const SearchDialog = lazy(() => import('./SearchDialog').then((module) => ({ default: module.SearchDialog })));
const AccountSettings = lazy(() => loadAccountSettings().then((module) => ({ default: module.AccountSettings })));
const CommunitySettings = lazy(() => loadCommunitySettings().then((module) => ({ default: module.CommunitySettings })));
/** What the main stage shows while the selected community or a screen's code loads. */
export const LOADING_TEXT = 'Загрузка...';

/** The workspace page: waits for the session, sends visitors without one to sign in. */
export function WorkspacePage() {
  const { user, loading } = useAuth();
  const goTo = useNavigate();

  useEffect(() => {
    if (!loading && !user) void goTo('/login/', { replace: true });
  }, [loading, user, goTo]);

  if (loading || !user) {
    return (
      <main className="ws-gate" aria-busy="true">
        <Brand />
        <span className="ws-loader" aria-hidden="true" />
        <p>{CONNECTING_TEXT}</p>
      </main>
    );
  }
  return <Workspace user={user} />;
}

type OpenDialog = 'community' | 'channel' | 'rename' | 'invite' | 'search' | null;

export interface WorkspaceProps {
  user: User;
}

/** Hands the member menu of the provider around it to the workspace that renders the provider. */
function MemberMenuHandle({ into }: { into: MutableRefObject<MemberMenuOpener | null> }) {
  into.current = useMemberMenu();
  return null;
}

function Workspace({ user }: WorkspaceProps) {
  const { route, navigate: patchRoute, replace, current: currentRoute } = useWorkspaceRoute();
  const data = useWorkspaceData(user, route, replace);
  useOutbox(user.id);
  useEffect(prefetchLaterScreens, []);
  const [navigatorOpen, setNavigatorOpen] = useState(false);
  const [dialog, setDialog] = useState<OpenDialog>(null);
  const [renaming, setRenaming] = useState<Channel | null>(null);
  const [inviteUrl, setInviteUrl] = useState('');
  const [channelMenu, setChannelMenu] = useState<{ channel: Channel; at: MenuPoint } | null>(null);
  const [communityMenu, setCommunityMenu] = useState<{ community: Community; at: MenuPoint } | null>(null);

  const community = data.selectedCommunity;
  const conversations = useMemo(() => sortConversations(data.conversations), [data.conversations]);
  // The calls end and leave the voice session, which is created below from their list.
  const callVoice = useRef<CallVoice | null>(null);
  const calls = useCalls({
    userId: user.id,
    route,
    navigate: patchRoute,
    currentRoute,
    reportError: data.reportError,
    setBanner: data.setBanner,
    voice: callVoice,
  });
  const routeCall = route.callId ? calls.openCalls.find((call) => call.id === route.callId) : undefined;
  const voice = useVoice({
    user,
    route,
    navigate: patchRoute,
    currentRoute,
    selectedCommunity: community,
    conversationTitle: data.openConversation ? conversationTitle(data.openConversation, user.id) : null,
    callTitle: routeCall ? callTitle(routeCall, user.id) : null,
    voiceOccupancy: data.voiceOccupancy,
    setVoiceOccupancy: data.setVoiceOccupancy,
    leaveCall: calls.leaveCall,
    reportError: data.reportError,
  });
  callVoice.current = voice;

  const navigate = useCallback(
    (patch: Parameters<typeof patchRoute>[0]) => {
      patchRoute(patch);
      setNavigatorOpen(false);
    },
    [patchRoute],
  );
  const openChat = useCallback(
    (channelId: string, title: string) => navigate({ communityId: null, channelId, mode: 'chat', name: title }),
    [navigate],
  );
  const { callConversation } = calls;
  const startCall = useCallback(
    async (channelId: string) => {
      setNavigatorOpen(false);
      await callConversation(channelId);
    },
    [callConversation],
  );
  const goHome = useCallback(
    () => navigate({ communityId: null, channelId: null, mode: 'friends', name: null }),
    [navigate],
  );
  const selectCommunity = useCallback(
    (target: Community) => navigate({ communityId: target.id, channelId: null, mode: 'community' }),
    [navigate],
  );
  const closeMenus = useCallback(() => {
    setChannelMenu(null);
    setCommunityMenu(null);
  }, []);

  // A press anywhere outside both menus closes both.
  const menuOpen = channelMenu !== null || communityMenu !== null;
  useEffect(() => {
    if (!menuOpen) return;
    const onPress = (event: Event) => {
      const target = event.target;
      if (target instanceof Element && target.closest('[data-workspace-menu]')) return;
      closeMenus();
    };
    document.addEventListener('pointerdown', onPress);
    return () => document.removeEventListener('pointerdown', onPress);
  }, [menuOpen, closeMenus]);

  const windowSize = () => ({ width: window.innerWidth, height: window.innerHeight });

  // A right-click on an occupant line: the member menu of community moderation,
  // for the member whose user id is the identity; nothing for anybody else.
  const memberMenu = useRef<MemberMenuOpener | null>(null);
  const openMemberMenu = (event: MouseEvent, identity: string) => {
    const member = community?.members.find((entry) => entry.userId === identity);
    if (!member) return;
    event.preventDefault();
    memberMenu.current?.openMemberMenu(member.userId, { x: event.clientX, y: event.clientY });
  };

  const onChannelMenu = (event: MouseEvent, channel: Channel) => {
    if (!hasPermission(community?.myPermissions, 'MANAGE_CHANNELS')) return;
    event.preventDefault();
    setChannelMenu({ channel, at: clampMenu({ x: event.clientX, y: event.clientY }, windowSize(), CHANNEL_MENU_ROOM) });
  };

  const onCommunityMenu = (event: MouseEvent, target: Community) => {
    event.preventDefault();
    setChannelMenu(null);
    if (target.ownerId === user.id) {
      setCommunityMenu(null);
      return;
    }
    setCommunityMenu({
      community: target,
      at: clampMenu({ x: event.clientX, y: event.clientY }, windowSize(), COMMUNITY_MENU_ROOM),
    });
  };

  // The delete and the leave answer after the user may have moved on: where to
  // go is decided by the address at that moment, not the one of the click.
  const removeChannel = async (channel: Channel) => {
    if (!window.confirm(`Удалить канал «${channel.name}»?`)) return;
    try {
      await deleteChannel(channel.id);
      await data.reloadSelectedCommunity().catch(data.reportError);
      if (currentRoute().channelId === channel.id) navigate({ channelId: null, mode: 'community' });
    } catch (error) {
      data.reportError(error, 'Не удалось удалить канал');
    } finally {
      setChannelMenu(null);
    }
  };

  const leave = async (target: Community) => {
    if (!window.confirm(`Покинуть сообщество «${target.name}»?`)) return;
    try {
      await leaveCommunity(target.id);
    } catch (error) {
      data.reportError(error, 'Не удалось покинуть сообщество');
      return;
    }
    setCommunityMenu(null);
    data.removeCommunity(target.id);
    voice.endForCommunity(target.id);
    if (currentRoute().communityId === target.id) {
      data.setSelectedCommunity(null);
      navigate({ communityId: null, channelId: null, mode: 'friends', callId: null });
    }
  };

  const invite = async () => {
    if (!community) return;
    try {
      setInviteUrl(await createInvite(community.id));
      setDialog('invite');
    } catch (error) {
      data.reportError(error);
    }
  };

  const conversationLeft = (conversationId: string) => {
    data.removeConversation(conversationId);
    if (!route.communityId && route.channelId === conversationId) goHome();
  };

  const reloadCommunityReporting = async () => {
    await data.reloadSelectedCommunity().catch(data.reportError);
  };

  return (
    <div className="ws">
      {/* Holds the member menu that the member panel and the voice widgets open (useMemberMenu). */}
      <MemberMenuProvider
        user={user}
        community={community}
        refresh={data.reloadSelectedCommunity}
        reportError={data.reportError}
        openConversation={(conversation, title) => openChat(conversation.id, title)}
      >
      <SystemNotifications />
      <MemberMenuHandle into={memberMenu} />
      {calls.incoming && (
        <IncomingCallCard
          call={calls.incoming}
          busy={calls.cardBusy}
          onAccept={() => void calls.accept()}
          onDecline={() => void calls.decline()}
        />
      )}
      <div className={`ws-frame${navigatorOpen ? ' ws-navigator-shown' : ''}`}>
        <Rail
          userId={user.id}
          conversations={conversations}
          communities={data.communities}
          selectedCommunityId={route.communityId}
          onOpenConversation={(conversation) => openChat(conversation.id, conversationTitle(conversation, user.id))}
          onSelectCommunity={selectCommunity}
          onCommunityMenu={onCommunityMenu}
          onCreateCommunity={() => setDialog('community')}
          selectedOccupancy={community ? data.voiceOccupancy : null}
          onOpenStream={(target, channelId, identity) => voice.openStream(target, channelId, identity)}
        />
        <Navigator
          user={user}
          route={route}
          open={navigatorOpen}
          community={community}
          conversations={conversations}
          incomingRequests={data.incomingRequests}
          voiceOccupancy={data.voiceOccupancy}
          onInvite={() => void invite()}
          onCommunitySettings={() => navigate({ channelId: null, mode: 'community-settings' })}
          onSearch={() => setDialog('search')}
          onMode={(mode) => navigate({ mode, channelId: null })}
          onOpenConversation={(conversation) => openChat(conversation.id, conversationTitle(conversation, user.id))}
          onConversationLeft={conversationLeft}
          onOpenChannel={(channel) => {
            setNavigatorOpen(false);
            if (channel.kind === 'VOICE' && community) voice.joinChannel(channel, community);
            else navigate({ channelId: channel.id, mode: 'chat' });
          }}
          voice={voice}
          onOpenStream={(channelId, identity) => {
            setNavigatorOpen(false);
            if (community) voice.openStream(community, channelId, identity);
          }}
          onMemberMenu={openMemberMenu}
          onAccountSettings={() => navigate({ communityId: null, channelId: null, mode: 'settings' })}
          onChannelMenu={onChannelMenu}
          onNewChannel={() => setDialog('channel')}
        />
        <main className="ws-stage">
          <div className="ws-stage-top">
            <button type="button" className="ws-menu-toggle" onClick={() => setNavigatorOpen((open) => !open)}>
              Меню
            </button>
            {data.banner && (
              <div className="ws-banner" role="alert">
                <span>{data.banner}</span>
                <button type="button" onClick={() => data.setBanner('')}>
                  Закрыть
                </button>
              </div>
            )}
          </div>
          <div className="ws-stage-content">
            <MainStage
              user={user}
              voice={voice}
              data={data}
              calls={calls}
              route={route}
              onOpenChat={openChat}
              onStartCall={startCall}
              onBack={goHome}
              onInvite={() => void invite()}
            />
          </div>
        </main>
        {community ? (
          <MemberPanel community={community} />
        ) : data.openConversation?.kind === 'GROUP_DIRECT' ? (
          <GroupMembersPanel conversation={data.openConversation} currentUserId={user.id} onError={data.setBanner} />
        ) : null}
      </div>
      <nav className="ws-tabbar" aria-label="Разделы">
        <button type="button" onClick={goHome}>
          Домой
        </button>
        <button type="button" onClick={() => setNavigatorOpen(true)}>
          Каналы
        </button>
        <button type="button" onClick={goHome}>
          Личные
        </button>
        <button type="button" onClick={() => navigate({ communityId: null, channelId: null, mode: 'settings' })}>
          Профиль
        </button>
      </nav>

      {channelMenu && (
        <ContextMenu at={channelMenu.at}>
          <MenuItem
            onClick={() => {
              setRenaming(channelMenu.channel);
              setDialog('rename');
              setChannelMenu(null);
            }}
          >
            Переименовать
          </MenuItem>
          <MenuItem danger onClick={() => void removeChannel(channelMenu.channel)}>
            Удалить канал
          </MenuItem>
        </ContextMenu>
      )}
      {communityMenu && (
        <ContextMenu at={communityMenu.at}>
          <MenuItem danger onClick={() => void leave(communityMenu.community)}>
            Покинуть сообщество
          </MenuItem>
        </ContextMenu>
      )}

      <Suspense fallback={null}>
        {dialog === 'community' && (
          <NewCommunityDialog
            onClose={() => setDialog(null)}
            onError={data.reportError}
            onCreated={(id) => {
              setDialog(null);
              void data.loadCommunities();
              navigate({ communityId: id, channelId: null, mode: 'community' });
            }}
          />
        )}
        {dialog === 'channel' && community && (
          <NewChannelDialog
            communityId={community.id}
            onClose={() => setDialog(null)}
            onError={data.reportError}
            onCreated={reloadCommunityReporting}
          />
        )}
        {dialog === 'rename' && renaming && (
          <RenameChannelDialog
            channel={renaming}
            onClose={() => {
              setDialog(null);
              setRenaming(null);
            }}
            onError={data.reportError}
            onRenamed={reloadCommunityReporting}
          />
        )}
        {dialog === 'invite' && community && (
          <InviteDialog
            communityId={community.id}
            url={inviteUrl}
            onClose={() => setDialog(null)}
            reloadCommunity={data.reloadSelectedCommunity}
          />
        )}
        {dialog === 'search' && (
          <SearchDialog
            communities={data.communities}
            onClose={() => setDialog(null)}
            onSelectCommunity={selectCommunity}
            onOpenChat={openChat}
          />
        )}
      </Suspense>
      </MemberMenuProvider>
    </div>
  );
}

/** A context menu at a point of the window; a press inside it does not count as one outside that closes the menus. */
function ContextMenu({ at, children }: { at: MenuPoint; children: ReactNode }) {
  return (
    <div className="ws-menu" role="menu" data-workspace-menu="" style={{ left: at.x, top: at.y }}>
      {children}
    </div>
  );
}

function MenuItem({ danger, onClick, children }: { danger?: boolean; onClick(): void; children: ReactNode }) {
  return (
    <button type="button" role="menuitem" className={danger ? 'ws-danger' : undefined} onClick={onClick}>
      {children}
    </button>
  );
}

interface MainStageProps {
  user: User;
  voice: Voice;
  data: WorkspaceData;
  calls: Calls;
  route: ReturnType<typeof useWorkspaceRoute>['route'];
  onOpenChat(channelId: string, title: string): void;
  onStartCall(channelId: string): Promise<void>;
  onBack(): void;
  onInvite(): void;
}

/** What the main stage shows, in order of precedence. */
function MainStage({ user, voice, data, calls, route, onOpenChat, onStartCall, onBack, onInvite }: MainStageProps) {
  const community = data.selectedCommunity;
  // 1. The room of the voice session, while the route is its voice view; parked
  //    rooms keep playing without a screen.
  const connecting = <BusyStatus text={VOICE_CONNECTING_TEXT} />;
  if (voice.onView && voice.session && voice.room) {
    const session = voice.session;
    const heldCall = session.callId ? calls.openCalls.find((call) => call.id === session.callId) : undefined;
    const callId = session.callId;
    return (
      <Suspense fallback={connecting}>
        <VoiceRoomScreen
          room={voice.room}
          session={session}
          occupants={data.voiceOccupancy.find((entry) => entry.channelId === session.channelId)?.occupants ?? []}
          speaking={voice.speaking}
          call={heldCall ? { status: heldCall.status, isCaller: heldCall.caller.id === user.id } : null}
          onLeaveFromRoom={() => void voice.leaveFromRoom()}
          onDisconnect={() => void voice.leave()}
          onEndCall={callId ? () => void calls.endCall(callId) : undefined}
        />
      </Suspense>
    );
  }
  // 2. A voice view whose room is not on view yet.
  if (route.mode === 'voice') return connecting;
  const loading = <BusyStatus text={LOADING_TEXT} />;
  if (route.mode === 'community-settings' && community && community.ownerId === user.id) {
    return (
      <Suspense fallback={loading}>
        <CommunitySettings
          community={community}
          refresh={data.reloadSelectedCommunity}
          onSaved={(detail) => {
            data.setSelectedCommunity(detail);
            void data.loadCommunities();
          }}
          onDeleted={() => {
            data.setSelectedCommunity(null);
            void data.loadCommunities();
            onBack();
          }}
        />
      </Suspense>
    );
  }
  if (route.mode === 'settings') {
    return (
      <Suspense fallback={loading}>
        <AccountSettings />
      </Suspense>
    );
  }
  if (route.channelId) {
    const channel = community?.channels.find((entry) => entry.id === route.channelId);
    const conversation = data.openConversation;
    const title =
      channel?.name ?? (conversation ? conversationTitle(conversation, user.id) : (route.name ?? 'Личная беседа'));
    const isConversation = !route.communityId;
    const channelId = route.channelId;
    return (
      <ChatPane
        channelId={channelId}
        userId={user.id}
        title={title}
        topic={channel?.topic ?? null}
        isConversation={isConversation}
        isGroup={conversation?.kind === 'GROUP_DIRECT'}
        groupIconAssetId={conversation?.kind === 'GROUP_DIRECT' ? conversation.iconAssetId : null}
        onBack={isConversation ? onBack : undefined}
        onCall={isConversation ? () => onStartCall(channelId) : undefined}
        callActive={calls.openCalls.some((call) => call.channelId === channelId && call.status === 'ACTIVE')}
        onConversationChanged={(record) => {
          data.setOpenConversation(record);
          onOpenChat(record.id, conversationTitle(record, user.id));
        }}
      />
    );
  }
  if (community) return <WelcomePanel community={community} onInvite={onInvite} />;
  if (data.communityPending) return loading;
  return (
    <FriendsScreen
      view={route.mode === 'requests' ? 'requests' : 'friends'}
      onIncomingCount={data.setIncomingRequests}
      onOpenChat={onOpenChat}
      onStartCall={onStartCall}
    />
  );
}
