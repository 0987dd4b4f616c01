import { useState } from 'react';
import type { Conversation } from '../core/protocol';
import { conversationTitle, leaveConversation } from './conversations';
import { Dialog } from './Dialog';

export interface ConversationCloseButtonProps {
  conversation: Pick<Conversation, 'id' | 'kind' | 'name' | 'participants'>;
  currentUserId: string;
  /** Called after the service has let the user leave (or hidden the conversation). */
  onLeft: (conversationId: string) => void;
}

/**
 * The "×" of a conversation row: hides a direct conversation at once, leaves a
 * group after asking. A failure changes nothing and shows nothing.
 */
export function ConversationCloseButton({ conversation, currentUserId, onLeft }: ConversationCloseButtonProps) {
  const [asking, setAsking] = useState(false);
  const isGroup = conversation.kind === 'GROUP_DIRECT';

  const leave = async () => {
    try {
      await leaveConversation(conversation.id);
    } catch {
      return;
    }
    setAsking(false);
    onLeft(conversation.id);
  };

  return (
    <>
      <button
        type="button"
        className="ostrel-conversation-close"
        aria-label={isGroup ? 'Покинуть группу' : 'Скрыть беседу'}
        onClick={() => (isGroup ? setAsking(true) : void leave())}
      >
        ×
      </button>
      {asking && (
        <Dialog label="Покинуть группу" onBackdrop={() => setAsking(false)}>
          <h2>Покинуть «{conversationTitle(conversation, currentUserId)}»?</h2>
          <p>Вы не сможете вернуться в эту группу, пока вас снова не пригласят.</p>
          <div className="ostrel-dialog-actions">
            <button type="button" onClick={() => setAsking(false)}>
              Отмена
            </button>
            <button type="button" className="danger" onClick={() => void leave()}>
              Покинуть группу
            </button>
          </div>
        </Dialog>
      )}
    </>
  );
}
