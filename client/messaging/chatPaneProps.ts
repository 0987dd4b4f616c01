import type { Conversation } from '../core/protocol';

// What the workspace hands the chat pane when a text channel or a conversation
// is selected. A conversation is addressed by its own id as the channel id.
export interface ChatPaneProps {
  channelId: string;
  /** The signed-in user: only their confirmed messages take the place of pending entries. */
  userId: string;
  /** Channel name, or the conversation's title. */
  title: string;
  /** The channel's topic; absent for conversations. */
  topic?: string | null;
  /** True for direct and group conversations (no community selected). */
  isConversation: boolean;
  /** True for a group conversation. */
  isGroup: boolean;
  groupIconAssetId?: string | null;
  /** Conversations only: starts a call here, or returns to the active one; rejects with the failure. */
  onCall?: () => Promise<void>;
  /** Conversations only: an active call runs in this channel. */
  callActive?: boolean;
  /** Called with the new record after a rename, icon change or added participant. */
  onConversationChanged?: (conversation: Conversation) => void;
  /** Conversations only: back to the friends screen. */
  onBack?: () => void;
}
