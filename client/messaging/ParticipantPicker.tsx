import { useEffect, useState } from 'react';
import { api } from '../core/api';
import type { Conversation, Friend } from '../core/protocol';
import { Avatar } from './Avatar';
import { addConversationParticipant, loadConversation } from './conversations';
import { Dialog } from './Dialog';

const errorText = (error: unknown, fallback: string) =>
  error instanceof Error && error.message ? error.message : fallback;

/** Adds one friend to a conversation; the answer may be another conversation. */
export function ParticipantPicker({
  conversationId,
  onClose,
  onAdded,
}: {
  conversationId: string;
  onClose: () => void;
  onAdded: (conversation: Conversation) => void;
}) {
  const [candidates, setCandidates] = useState<Friend[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [adding, setAdding] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    Promise.all([api<Friend[]>('/friends'), loadConversation(conversationId)]).then(
      ([friends, conversation]) => {
        if (!current) return;
        const inside = new Set((conversation.participants ?? []).map((participant) => participant.id));
        setCandidates((Array.isArray(friends) ? friends : []).filter((friend) => !inside.has(friend.user.id)));
      },
      (failure: unknown) => {
        if (!current) return;
        setCandidates([]);
        setError(errorText(failure, 'Не удалось загрузить список друзей'));
      },
    );
    return () => {
      current = false;
    };
  }, [conversationId]);

  const add = async (userId: string) => {
    setAdding(userId);
    setError(null);
    try {
      onAdded(await addConversationParticipant(conversationId, userId));
    } catch (failure) {
      setError(errorText(failure, 'Не удалось добавить участника'));
      setAdding(null);
    }
  };

  return (
    <Dialog label="Добавить людей" onBackdrop={onClose}>
      <small className="ostrel-dialog-kicker">Участники беседы</small>
      <h2>Добавить людей</h2>
      <p>Выберите одного друга для этой беседы.</p>
      {error && (
        <p className="ostrel-dialog-error" role="alert">
          {error}
        </p>
      )}
      {candidates === null ? (
        <p>Загружаем друзей...</p>
      ) : candidates.length === 0 ? (
        error ? null : <p>Все доступные друзья уже участвуют в беседе.</p>
      ) : (
        <ul className="ostrel-people-list">
          {candidates.map((friend) => (
            <li key={friend.user.id}>
              <Avatar name={friend.user.displayName} assetId={friend.user.avatarAssetId} size={28} />
              <span>{friend.user.displayName}</span>
              <button type="button" disabled={adding !== null} onClick={() => void add(friend.user.id)}>
                {adding === friend.user.id ? 'Добавляем...' : 'Добавить'}
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="ostrel-dialog-actions">
        <button type="button" onClick={onClose}>
          Закрыть
        </button>
      </div>
    </Dialog>
  );
}
