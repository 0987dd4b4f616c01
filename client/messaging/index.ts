import './messaging.css';

export type { ChatPaneProps } from './chatPaneProps';
export { ChatPane, type ConnectionState } from './ChatPane';
export { useOutbox } from './outbox';
export { Avatar, avatarInitials, type AvatarProps } from './Avatar';
export { UnreadBadge } from './UnreadBadge';
export {
  markChannelRead,
  readActivityEvent,
  applyActivityToConversations,
  sortConversations,
  unreadBadgeText,
  unreadConversationLabel,
  type ActivityEvent,
} from './readState';
export {
  conversationTitle,
  conversationPartner,
  openDirectConversation,
  loadConversation,
  leaveConversation,
  FALLBACK_CONVERSATION_TITLE,
} from './conversations';
export { GroupMembersPanel, type GroupMembersPanelProps } from './GroupMembersPanel';
export { ConversationCloseButton, type ConversationCloseButtonProps } from './ConversationCloseButton';
export {
  uploadFile,
  assetDisplayUrl,
  assetDownloadUrl,
  IMAGE_MIME_TYPES,
  ATTACHMENT_MIME_TYPES,
} from './uploads';
export { formatDayDivider, formatMessageTime } from './dates';
