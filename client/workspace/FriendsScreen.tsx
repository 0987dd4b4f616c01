// The workspace's home: the friends list with the search for people to add,
// and the incoming and outgoing friend requests.
import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { api } from '../core/api';
import { connectGateway } from '../core/gateway';
import type { Friend, FriendRequest, Presence, User } from '../core/protocol';
import { openDirectConversation } from './directConversation';
import { Avatar } from '../messaging';
import { PresenceDot } from './Navigator';
import { failureText, readFriendRequests, readFriends, readUsers } from './records';

export type FriendsView = 'friends' | 'requests';
type FriendsTab = 'online' | 'all' | 'add';
type RequestsTab = 'incoming' | 'outgoing';

export interface FriendsScreenProps {
  view: FriendsView;
  onIncomingCount(count: number): void;
  onOpenChat(channelId: string, title: string): void;
  /** Starts a call in the conversation or rejoins its active one; a failure rejects. */
  onStartCall(channelId: string, title: string): Promise<void> | void;
}

export function isOnline(presence: Presence | string): boolean {
  return presence !== 'OFFLINE';
}

/** The friends a tab lists, narrowed by the filter field. */
export function visibleFriends(friends: readonly Friend[], tab: 'online' | 'all', filter: string): Friend[] {
  const listed = tab === 'online' ? friends.filter((friend) => isOnline(friend.user.presence)) : [...friends];
  const needle = filter.trim().toLowerCase();
  if (!needle) return listed;
  return listed.filter(
    (friend) =>
      friend.user.displayName.toLowerCase().includes(needle) ||
      friend.user.handle.toLowerCase().includes(needle.startsWith('@') ? needle.slice(1) : needle),
  );
}

const withCount = (label: string, count: number) => (count > 0 ? `${label}${count}` : label);

/** A row of tabs; the selected one is marked for both the eye and assistive technology. */
function Tabs<Tab extends string>({
  tabs,
  selected,
  onSelect,
}: {
  tabs: readonly (readonly [Tab, string])[];
  selected: Tab;
  onSelect(tab: Tab): void;
}) {
  return (
    <div className="ws-tabs" role="tablist">
      {tabs.map(([tab, label]) => (
        <button
          key={tab}
          type="button"
          role="tab"
          aria-selected={selected === tab}
          className={selected === tab ? 'ws-on' : undefined}
          onClick={() => onSelect(tab)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

export function FriendsScreen({ view, onIncomingCount, onOpenChat, onStartCall }: FriendsScreenProps) {
  const [friends, setFriends] = useState<Friend[]>([]);
  const [requests, setRequests] = useState<FriendRequest[]>([]);
  const [results, setResults] = useState<User[]>([]);
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState('');
  const [error, setError] = useState('');
  const [friendsTab, setFriendsTab] = useState<FriendsTab>('online');
  const [requestsTab, setRequestsTab] = useState<RequestsTab>('incoming');
  const [menuFriendId, setMenuFriendId] = useState<string | null>(null);

  const reload = useCallback(async () => {
    try {
      const [friendAnswer, requestAnswer] = await Promise.all([api('/friends'), api('/friend-requests')]);
      const nextRequests = readFriendRequests(requestAnswer);
      setFriends(readFriends(friendAnswer));
      setRequests(nextRequests);
      onIncomingCount(nextRequests.filter((request) => request.direction === 'INCOMING').length);
    } catch (failure) {
      const text = failureText(failure);
      if (text) setError(text);
    }
  }, [onIncomingCount]);

  useEffect(() => {
    void reload();
    const gateway = connectGateway();
    const onNotification = () => void reload();
    const onPresence = (payload?: unknown) => {
      if (payload === null || typeof payload !== 'object') return;
      const { userId, presence } = payload as { userId?: unknown; presence?: unknown };
      if (typeof userId !== 'string' || typeof presence !== 'string') return;
      setFriends((list) =>
        list.map((friend) =>
          friend.user.id === userId ? { ...friend, user: { ...friend.user, presence: presence as Presence } } : friend,
        ),
      );
    };
    gateway.on('notification:created', onNotification);
    gateway.on('presence:changed', onPresence);
    return () => {
      gateway.off('notification:created', onNotification);
      gateway.off('presence:changed', onPresence);
    };
  }, [reload]);

  const write = async (friend: Friend) => {
    try {
      const conversation = await openDirectConversation(friend.user.id);
      onOpenChat(conversation.id, friend.user.displayName);
    } catch {
      // nothing is shown
    }
  };

  const call = async (friend: Friend) => {
    try {
      const conversation = await openDirectConversation(friend.user.id);
      await onStartCall(conversation.id, friend.user.displayName);
    } catch {
      // nothing is shown
    }
  };

  const remove = async (friend: Friend) => {
    if (!window.confirm(`Удалить ${friend.user.displayName} из друзей? История личной беседы будет сброшена.`)) return;
    try {
      await api(`/friends/${encodeURIComponent(friend.id)}`, { method: 'DELETE' });
      setMenuFriendId(null);
      await reload();
    } catch (failure) {
      setError(failureText(failure, 'Не удалось удалить друга'));
    }
  };

  const find = async (event: FormEvent) => {
    event.preventDefault();
    if (search.trim().length < 2) return;
    try {
      setResults(readUsers(await api(`/users/search?q=${encodeURIComponent(search)}`)));
    } catch {
      // a failed search changes nothing
    }
  };

  const addFriend = async (person: User) => {
    try {
      await api(`/friend-requests/${encodeURIComponent(person.id)}`, { method: 'POST' });
      setResults((list) => list.filter((entry) => entry.id !== person.id));
      await reload();
    } catch (failure) {
      setError(failureText(failure, 'Заявка не отправлена'));
    }
  };

  const answer = async (request: FriendRequest, accept: boolean) => {
    try {
      await api(`/friend-requests/${encodeURIComponent(request.id)}`, {
        method: 'PATCH',
        body: JSON.stringify({ accept }),
      });
      await reload();
    } catch {
      // nothing is shown
    }
  };

  const incoming = requests.filter((request) => request.direction === 'INCOMING');
  const outgoing = requests.filter((request) => request.direction === 'OUTGOING');

  return (
    <section className="ws-friends" aria-label={view === 'friends' ? 'Друзья' : 'Заявки'}>
      <header className="ws-friends-header">
        <span aria-hidden="true">{view === 'friends' ? '♟' : '✉'}</span>
        <h1>{view === 'friends' ? 'Друзья' : 'Заявки'}</h1>
      </header>
      {error && (
        <p className="ws-error-line" role="alert">
          {error}
        </p>
      )}
      {view === 'friends' ? (
        <>
          <Tabs<FriendsTab>
            tabs={[
              ['online', 'В сети'],
              ['all', 'Все'],
              ['add', 'Добавить в друзья'],
            ]}
            selected={friendsTab}
            onSelect={setFriendsTab}
          />
          {friendsTab === 'add' ? (
            <div className="ws-add-friend">
              <form className="ws-inline-form" onSubmit={find}>
                <input
                  aria-label="Введите уникальное имя пользователя"
                  placeholder="Введите уникальное имя пользователя"
                  value={search}
                  onChange={(event) => setSearch(event.target.value)}
                />
                <button type="submit" className="ws-primary">
                  Найти
                </button>
              </form>
              {search && results.length === 0 ? (
                <div className="ws-note">
                  <strong>Никого не нашли</strong>
                  <p>Проверьте имя и попробуйте ещё раз.</p>
                </div>
              ) : (
                <ul className="ws-people">
                  {results.map((person) => (
                    <li key={person.id} className="ws-person">
                      <Avatar name={person.displayName} assetId={person.avatarAssetId} />
                      <span className="ws-person-text">
                        <strong>{person.displayName}</strong>
                        <small>@{person.handle}</small>
                      </span>
                      <button type="button" className="ws-primary" onClick={() => void addFriend(person)}>
                        Добавить
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </div>
          ) : (
            <FriendList
              friends={visibleFriends(friends, friendsTab, filter)}
              tab={friendsTab}
              filter={filter}
              onFilter={setFilter}
              menuFriendId={menuFriendId}
              onToggleMenu={(id) => setMenuFriendId((open) => (open === id ? null : id))}
              onWrite={(friend) => void write(friend)}
              onCall={(friend) => void call(friend)}
              onRemove={(friend) => void remove(friend)}
            />
          )}
        </>
      ) : (
        <>
          <Tabs<RequestsTab>
            tabs={[
              ['incoming', withCount('Входящие ', incoming.length)],
              ['outgoing', withCount('Исходящие ', outgoing.length)],
            ]}
            selected={requestsTab}
            onSelect={setRequestsTab}
          />
          {requestsTab === 'incoming' ? (
            <>
              <h2 className="ws-section-title">
                Входящие <span className="ws-count">{incoming.length}</span>
              </h2>
              {incoming.length === 0 ? (
                <div className="ws-note">
                  <strong>Нет новых заявок</strong>
                  <p>Новые приглашения в друзья появятся здесь.</p>
                </div>
              ) : (
                <ul className="ws-people">
                  {incoming.map((request) => (
                    <li key={request.id} className="ws-person">
                      <Avatar name={request.user.displayName} assetId={request.user.avatarAssetId} />
                      <span className="ws-person-text">
                        <strong>{request.user.displayName}</strong>
                        <small>хочет добавить вас в друзья</small>
                      </span>
                      <button type="button" className="ws-primary" onClick={() => void answer(request, true)}>
                        Принять
                      </button>
                      <button type="button" onClick={() => void answer(request, false)}>
                        Отклонить
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </>
          ) : (
            <>
              <h2 className="ws-section-title">
                Исходящие <span className="ws-count">{outgoing.length}</span>
              </h2>
              {outgoing.length === 0 ? (
                <div className="ws-note">
                  <strong>Нет исходящих заявок</strong>
                  <p>Отправленные заявки появятся здесь.</p>
                </div>
              ) : (
                <ul className="ws-people">
                  {outgoing.map((request) => (
                    <li key={request.id} className="ws-person">
                      <Avatar name={request.user.displayName} assetId={request.user.avatarAssetId} />
                      <span className="ws-person-text">
                        <strong>{request.user.displayName}</strong>
                        <small>заявка отправлена</small>
                      </span>
                    </li>
                  ))}
                </ul>
              )}
            </>
          )}
        </>
      )}
    </section>
  );
}

interface FriendListProps {
  friends: Friend[];
  tab: 'online' | 'all';
  filter: string;
  onFilter(text: string): void;
  menuFriendId: string | null;
  onToggleMenu(friendId: string): void;
  onWrite(friend: Friend): void;
  onCall(friend: Friend): void;
  onRemove(friend: Friend): void;
}

function FriendList(props: FriendListProps) {
  return (
    <>
      <label className="ws-filter">
        <input
          aria-label="Поиск друзей"
          placeholder="Поиск"
          value={props.filter}
          onChange={(event) => props.onFilter(event.target.value)}
        />
        <svg aria-hidden="true" width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.8">
          <circle cx="7" cy="7" r="4.5" />
          <path d="M10.5 10.5 14 14" strokeLinecap="round" />
        </svg>
      </label>
      <h2 className="ws-section-title">
        {props.tab === 'online' ? 'В сети' : 'Все друзья'} <span className="ws-count">{props.friends.length}</span>
      </h2>
      {props.friends.length === 0 ? (
        <div className="ws-note">
          <strong>{props.tab === 'online' ? 'Сейчас никого нет в сети' : 'Список друзей пуст'}</strong>
          <p>Добавьте человека по уникальному username.</p>
        </div>
      ) : (
        <ul className="ws-people">
          {props.friends.map((friend) => {
            const online = isOnline(friend.user.presence);
            const menuOpen = props.menuFriendId === friend.id;
            return (
              <li key={friend.id} className="ws-person">
                <PresenceDot online={online} />
                <Avatar name={friend.user.displayName} assetId={friend.user.avatarAssetId} size={28} />
                <span className="ws-person-text">
                  <strong>{friend.user.displayName}</strong>
                  <small>{online ? 'В сети' : 'Не в сети'}</small>
                </span>
                <button type="button" className="ws-primary" onClick={() => props.onWrite(friend)}>
                  Написать
                </button>
                <span className="ws-menu-anchor">
                  <button
                    type="button"
                    aria-label={`Действия с ${friend.user.displayName}`}
                    aria-expanded={menuOpen}
                    onClick={() => props.onToggleMenu(friend.id)}
                  >
                    ⋮
                  </button>
                  {menuOpen && (
                    <span className="ws-menu ws-menu-inline" role="menu">
                      <button type="button" role="menuitem" onClick={() => props.onCall(friend)}>
                        Начать голосовой звонок
                      </button>
                      <button type="button" role="menuitem" className="ws-danger" onClick={() => props.onRemove(friend)}>
                        Удалить из друзей
                      </button>
                    </span>
                  )}
                </span>
              </li>
            );
          })}
        </ul>
      )}
    </>
  );
}
