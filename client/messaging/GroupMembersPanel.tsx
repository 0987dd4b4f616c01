import { useState } from 'react';
import type { Conversation, User } from '../core/protocol';
import { Avatar } from './Avatar';
import { removeConversationParticipant } from './conversations';
import { Dialog } from './Dialog';

const errorText = (error: unknown, fallback: string) =>
  error instanceof Error && error.message ? error.message : fallback;

export interface GroupMembersPanelProps {
  conversation: Pick<Conversation, 'id' | 'ownerId' | 'participants'>;
  /** The signed-in user's id. */
  currentUserId: string;
  /** The workspace's error banner. */
  onError: (message: string) => void;
}

/**
 * The participants of a group beside its chat. The owner may remove others; the
 * list itself changes only when the workspace reloads the conversation.
 */
export function GroupMembersPanel({ conversation, currentUserId, onError }: GroupMembersPanelProps) {
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [removing, setRemoving] = useState<User | null>(null);
  const [busy, setBusy] = useState(false);
  const participants = conversation.participants ?? [];
  const isOwner = conversation.ownerId !== null && conversation.ownerId === currentUserId;

  const remove = async (member: User) => {
    setBusy(true);
    try {
      await removeConversationParticipant(conversation.id, member.id);
      setRemoving(null);
    } catch (failure) {
      onError(errorText(failure, 'Не удалось исключить участника'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <aside className="ostrel-group-members">
      <h3>Участники {participants.length}</h3>
      <ul>
        {participants.map((member) => (
          <li key={member.id} className="ostrel-group-member">
            <span
              className={member.presence === 'OFFLINE' ? 'ostrel-presence offline' : 'ostrel-presence online'}
              aria-hidden="true"
            />
            <Avatar name={member.displayName} assetId={member.avatarAssetId} size={28} />
            <span className="ostrel-group-member-name">{member.displayName}</span>
            <span className="ostrel-group-member-handle">@{member.handle}</span>
            {member.id === conversation.ownerId && (
              <span className="ostrel-owner-crown" title="Владелец" aria-label="Владелец">
                ♛
              </span>
            )}
            {isOwner && member.id !== currentUserId && (
              <>
                <button
                  type="button"
                  aria-label={`Действия для ${member.displayName}`}
                  aria-expanded={menuFor === member.id}
                  onClick={() => setMenuFor(menuFor === member.id ? null : member.id)}
                >
                  •••
                </button>
                {menuFor === member.id && (
                  <div className="ostrel-member-menu" role="menu">
                    <div className="ostrel-member-menu-head">
                      <Avatar name={member.displayName} assetId={member.avatarAssetId} size={32} />
                      <strong>{member.displayName}</strong>
                      <span>@{member.handle}</span>
                    </div>
                    <button
                      type="button"
                      role="menuitem"
                      onClick={() => {
                        setMenuFor(null);
                        setRemoving(member);
                      }}
                    >
                      Исключить из группы
                    </button>
                  </div>
                )}
              </>
            )}
          </li>
        ))}
      </ul>
      {removing && (
        <Dialog label="Исключить участника?" onBackdrop={() => !busy && setRemoving(null)}>
          <div className="ostrel-member-menu-head">
            <Avatar name={removing.displayName} assetId={removing.avatarAssetId} size={40} />
            <strong>{removing.displayName}</strong>
            <span>@{removing.handle}</span>
          </div>
          <h2>Исключить участника?</h2>
          <p>{removing.displayName} потеряет доступ к беседе и сможет вернуться только после нового приглашения.</p>
          <div className="ostrel-dialog-actions">
            <button type="button" disabled={busy} onClick={() => setRemoving(null)}>
              Отмена
            </button>
            <button type="button" className="danger" disabled={busy} onClick={() => void remove(removing)}>
              {busy ? 'Исключаем...' : 'Исключить'}
            </button>
          </div>
        </Dialog>
      )}
    </aside>
  );
}
