import type { Conversation } from '../core/protocol';
import { openDirectConversation as openConversationWith } from '../messaging';
import { readConversation } from './records';

/** Opens (or finds) the direct conversation with one person; the answer must be a conversation. */
export async function openDirectConversation(userId: string): Promise<Conversation> {
  return readConversation(await openConversationWith(userId));
}
