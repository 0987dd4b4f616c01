import type { MouseEvent } from 'react';
import { Link } from 'react-router';
import {
  hasPermission,
  type Channel,
  type CommunityDetail,
  type Conversation,
  type User,
  type VoiceOccupantsSnapshot,
} from '../core/protocol';
import { ChannelTree } from './ChannelTree';
import { ConnectionDock, ProfileDock, type Voice } from '../voice';
import { Avatar, ConversationCloseButton, UnreadBadge, conversationPartner, conversationTitle } from '../messaging';
import type { WorkspaceRoute } from './route';

export interface NavigatorProps {
  user: User;
  route: WorkspaceRoute;
  open: boolean;
  community: CommunityDetail | null;
  /** The conversation list in its display order. */
  conversations: Conversation[];
  incomingRequests: number;
  voiceOccupancy: VoiceOccupantsSnapshot[];
  onInvite(): void;
  onCommunitySettings(): void;
  onSearch(): void;
  onMode(mode: 'friends' | 'requests' | 'settings'): void;
  onOpenConversation(conversation: Conversation): void;
  /** The user left a group or hid a direct conversation. */
  onConversationLeft(conversationId: string): void;
  onOpenChannel(channel: Channel): void;
  onChannelMenu(event: MouseEvent, channel: Channel): void;
  onNewChannel(): void;
  voice: Voice;
  onOpenStream(channelId: string, identity: string): void;
  onMemberMenu(event: MouseEvent, identity: string): void;
  onAccountSettings(): void;
}

/** The second column: a community's channels, or the personal navigation with the conversations. */
export function Navigator(props: NavigatorProps) {
  const { community, route, user } = props;
  const isOwner = community !== null && community.ownerId === user.id;
  const { voice } = props;
  const session = voice.session;
  // The own line goes first under the room's channel, for a room of the selected community.
  const ownChannelId = session && !session.callId && session.communityId === community?.id ? session.channelId : null;
  return (
    <aside className={`ws-navigator${props.open ? ' ws-open' : ''}`} aria-label="Навигация">
      <header className="ws-navigator-header">
        {community ? (
          <>
            <p className="ws-eyebrow">Сообщество</p>
            <h2 className="ws-community-name">{community.name}</h2>
            <div className="ws-navigator-actions">
              {hasPermission(community.myPermissions, 'CREATE_INVITES') && (
                <button type="button" onClick={props.onInvite}>
                  Invite
                </button>
              )}
              {isOwner && (
                <button
                  type="button"
                  className={route.mode === 'community-settings' ? 'ws-on' : undefined}
                  aria-label="Настройки сообщества"
                  title="Настройки сообщества"
                  onClick={props.onCommunitySettings}
                >
                  ⚙
                </button>
              )}
            </div>
          </>
        ) : (
          <button type="button" className="ws-search-button" onClick={props.onSearch}>
            Начать или найти беседу
          </button>
        )}
      </header>
      <div className="ws-navigator-body">
        {community ? (
          <ChannelTree
            channels={community.channels}
            selectedChannelId={route.channelId}
            voiceOccupancy={props.voiceOccupancy}
            ownChannelId={ownChannelId}
            user={user}
            deafened={voice.flags.deafened}
            voiceStates={voice.states}
            speaking={voice.speaking}
            onOpenStream={props.onOpenStream}
            onMemberMenu={props.onMemberMenu}
            onOpenChannel={props.onOpenChannel}
            onChannelMenu={props.onChannelMenu}
            onNewChannel={hasPermission(community.myPermissions, 'MANAGE_CHANNELS') ? props.onNewChannel : undefined}
          />
        ) : (
          <PersonalNavigation {...props} />
        )}
      </div>
      {session && <ConnectionDock session={session} onReturn={voice.returnToRoom} onLeave={voice.leave} />}
      <ProfileDock
        user={user}
        flags={voice.flags}
        onToggleMicrophone={voice.toggleMicrophone}
        onToggleDeafened={voice.toggleDeafened}
        onSettings={props.onAccountSettings}
      />
    </aside>
  );
}

function PersonalNavigation(props: NavigatorProps) {
  const { route, user } = props;
  const entry = (mode: 'friends' | 'requests' | 'settings', label: string, badge?: number) => (
    <li>
      <button
        type="button"
        className={`ws-nav-entry${route.mode === mode ? ' ws-on' : ''}`}
        aria-current={route.mode === mode ? 'page' : undefined}
        onClick={() => props.onMode(mode)}
      >
        {label}
        {badge !== undefined && <UnreadBadge count={badge} className="ws-badge-end" />}
      </button>
    </li>
  );
  return (
    <>
      <ul className="ws-nav-list">
        {entry('friends', 'Друзья')}
        {entry('requests', 'Заявки', props.incomingRequests)}
        {entry('settings', 'Настройки')}
        {user.accountRole === 'PLATFORM_ADMIN' && (
          <li>
            <Link className="ws-nav-entry" to="/admin/">
              Администрирование
            </Link>
          </li>
        )}
      </ul>
      <h3 className="ws-section-title">ЛИЧНЫЕ СООБЩЕНИЯ</h3>
      {props.conversations.length === 0 ? (
        <div className="ws-empty">
          <p>Здесь появятся ваши чаты.</p>
          <button type="button" onClick={() => props.onMode('friends')}>
            Начать общение
          </button>
        </div>
      ) : (
        <ul className="ws-conversations">
          {props.conversations.map((conversation) => {
            const title = conversationTitle(conversation, user.id);
            const group = conversation.kind === 'GROUP_DIRECT';
            const other = conversationPartner(conversation, user.id);
            const selected = conversation.id === route.channelId;
            return (
              <li key={conversation.id} className={`ws-conversation${selected ? ' ws-on' : ''}`}>
                <button
                  type="button"
                  className="ws-conversation-open"
                  aria-current={selected ? 'true' : undefined}
                  onClick={() => props.onOpenConversation(conversation)}
                >
                  <span className="ws-avatar-wrap">
                    <Avatar
                      name={title}
                      size={28}
                      assetId={group ? conversation.iconAssetId : (other?.avatarAssetId ?? null)}
                      decorative
                    />
                    {!group && other && <PresenceDot online={other.presence !== 'OFFLINE'} />}
                  </span>
                  <span className="ws-conversation-text">
                    <span className="ws-conversation-title">{title}</span>
                    {group && <small>{conversation.participants.length} участника</small>}
                  </span>
                  <UnreadBadge count={conversation.unreadCount} className="ws-badge-end" />
                </button>
                <ConversationCloseButton
                  conversation={conversation}
                  currentUserId={user.id}
                  onLeft={props.onConversationLeft}
                />
              </li>
            );
          })}
        </ul>
      )}
    </>
  );
}

export function PresenceDot({ online }: { online: boolean }) {
  return <span className={`ws-presence ${online ? 'ws-presence-on' : 'ws-presence-off'}`} aria-hidden="true" />;
}
