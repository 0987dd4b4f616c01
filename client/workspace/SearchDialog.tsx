import { useEffect, useState } from 'react';
import { api } from '../core/api';
import type { Community, Friend } from '../core/protocol';
import { Dialog } from './Dialog';
import { openDirectConversation } from './directConversation';
import { Avatar } from '../messaging';
import { readFriends } from './records';

export interface SearchDialogProps {
  communities: Community[];
  onClose(): void;
  onSelectCommunity(community: Community): void;
  onOpenChat(channelId: string, title: string): void;
}

/** Communities whose name holds the query, lower-cased on both sides (the query is not trimmed). */
export function matchCommunities(communities: readonly Community[], query: string): Community[] {
  const needle = query.toLowerCase();
  return communities.filter((community) => community.name.toLowerCase().includes(needle));
}

/** Friends whose "handle displayName" holds the query, lower-cased on both sides. */
export function matchFriends(friends: readonly Friend[], query: string): Friend[] {
  const needle = query.toLowerCase();
  return friends.filter((friend) => `${friend.user.handle} ${friend.user.displayName}`.toLowerCase().includes(needle));
}

/** "Начать или найти беседу": jump to a community or to a friend's conversation. */
export function SearchDialog(props: SearchDialogProps) {
  const [query, setQuery] = useState('');
  const [friends, setFriends] = useState<Friend[]>([]);

  useEffect(() => {
    let current = true;
    api('/friends')
      .then((answer) => {
        if (current) setFriends(readFriends(answer));
      })
      .catch(() => {
        if (current) setFriends([]);
      });
    return () => {
      current = false;
    };
  }, []);

  const openFriend = async (friend: Friend) => {
    try {
      const conversation = await openDirectConversation(friend.user.id);
      props.onClose();
      props.onOpenChat(conversation.id, friend.user.displayName);
    } catch {
      // nothing is shown; the dialog stays open
    }
  };

  return (
    <Dialog title="Куда отправимся?" onBackdrop={props.onClose} className="ws-search">
      <input
        className="ws-search-field"
        aria-label="Найти сообщество или друга"
        placeholder="Найти сообщество или друга"
        value={query}
        onChange={(event) => setQuery(event.target.value)}
        autoFocus
      />
      <section>
        <h3 className="ws-section-title">СООБЩЕСТВА</h3>
        <ul className="ws-search-results">
          {matchCommunities(props.communities, query).map((community) => (
            <li key={community.id}>
              <button
                type="button"
                onClick={() => {
                  props.onClose();
                  props.onSelectCommunity(community);
                }}
              >
                <Avatar name={community.name} assetId={community.iconAssetId} size={28} decorative />
                {community.name}
              </button>
            </li>
          ))}
        </ul>
      </section>
      <section>
        <h3 className="ws-section-title">ДРУЗЬЯ</h3>
        <ul className="ws-search-results">
          {matchFriends(friends, query).map((friend) => (
            <li key={friend.id}>
              <button type="button" onClick={() => void openFriend(friend)}>
                <Avatar name={friend.user.displayName} assetId={friend.user.avatarAssetId} size={28} decorative />
                <span>{friend.user.displayName}</span>
                <small>@{friend.user.handle}</small>
              </button>
            </li>
          ))}
        </ul>
      </section>
      <div className="ws-dialog-actions">
        <button type="button" onClick={props.onClose}>
          Закрыть
        </button>
      </div>
    </Dialog>
  );
}
