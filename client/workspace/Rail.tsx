import { useState, type MouseEvent } from 'react';
import { Brand } from '../app/ui/Brand';
import type { Community, Conversation, VoiceOccupantsSnapshot } from '../core/protocol';
import { VoicePreview, previewTop } from '../voice';
import { Avatar, UnreadBadge, conversationPartner, conversationTitle, unreadConversationLabel } from '../messaging';

export interface RailProps {
  userId: string | undefined;
  /** The conversation list in its display order. */
  conversations: Conversation[];
  communities: Community[];
  selectedCommunityId: string | null;
  onOpenConversation(conversation: Conversation): void;
  onSelectCommunity(community: Community): void;
  onCommunityMenu(event: MouseEvent, community: Community): void;
  onCreateCommunity(): void;
  /** The occupancy already held for the selected community, or null. */
  selectedOccupancy: VoiceOccupantsSnapshot[] | null;
  onOpenStream(community: Community, channelId: string, identity: string): void;
}

/** The far-left column: home, conversations with unread messages, communities, and "+". */
export function Rail(props: RailProps) {
  const unread = props.conversations.filter((conversation) => conversation.unreadCount > 0);
  // The voice preview follows the pointer over the community icons; it stays
  // while the pointer is over the preview itself, so its stream buttons can be reached.
  const [preview, setPreview] = useState<{ community: Community; top: number } | null>(null);
  return (
    <nav className="ws-rail" aria-label="Сообщества">
      <Brand compact to="/app/?mode=friends" />
      <hr className="ws-rail-divider" />
      {unread.map((conversation) => {
        const title = conversationTitle(conversation, props.userId);
        return (
          <div className="ws-rail-item" key={conversation.id}>
            <button
              type="button"
              className="ws-rail-button"
              aria-label={unreadConversationLabel(title, conversation.unreadCount)}
              onClick={() => props.onOpenConversation(conversation)}
            >
              <Avatar
                name={title}
                assetId={conversationPartner(conversation, props.userId)?.avatarAssetId ?? null}
                decorative
              />
              <UnreadBadge count={conversation.unreadCount} className="ws-badge-corner" />
            </button>
            <span className="ws-rail-tip" aria-hidden="true">
              {title}
            </span>
          </div>
        );
      })}
      {unread.length > 0 && <hr className="ws-rail-divider" />}
      {props.communities.map((community) => (
        <div
          className="ws-rail-item"
          key={community.id}
          onPointerEnter={(event) =>
            setPreview({
              community,
              top: previewTop(event.currentTarget.getBoundingClientRect().top, window.innerHeight),
            })
          }
          onPointerLeave={() => setPreview(null)}
        >
          <button
            type="button"
            className={`ws-rail-button${community.id === props.selectedCommunityId ? ' ws-on' : ''}`}
            aria-label={community.name}
            aria-current={community.id === props.selectedCommunityId ? 'true' : undefined}
            onClick={() => props.onSelectCommunity(community)}
            onContextMenu={(event) => props.onCommunityMenu(event, community)}
          >
            <Avatar name={community.name} assetId={community.iconAssetId} decorative />
            <UnreadBadge count={community.unreadCount} className="ws-badge-corner" />
          </button>
          {preview?.community.id === community.id && (
            <VoicePreview
              community={community}
              held={community.id === props.selectedCommunityId ? props.selectedOccupancy : null}
              top={preview.top}
              onOpenStream={(channelId, identity) => {
                setPreview(null);
                props.onOpenStream(community, channelId, identity);
              }}
            />
          )}
        </div>
      ))}
      <button type="button" className="ws-rail-button ws-rail-add" aria-label="Создать сообщество" onClick={props.onCreateCommunity}>
        +
      </button>
    </nav>
  );
}
