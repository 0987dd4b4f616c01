import { api } from '../core/api';
import type { Conversation } from '../core/protocol';

export const FALLBACK_CONVERSATION_TITLE = 'Личная беседа';

type Titled = Pick<Conversation, 'name' | 'participants'>;

/** The name shown for a conversation everywhere: its own name, else the other participants' names. */
export function conversationTitle(conversation: Titled, userId: string | null | undefined): string {
  if (typeof conversation.name === 'string' && conversation.name !== '') return conversation.name;
  const participants = conversation.participants ?? [];
  const others = participants.filter((participant) => participant.id !== userId);
  const named = (others.length > 0 ? others : participants).map((participant) => participant.displayName);
  const joined = named.join(', ');
  return joined.trim() === '' || named.every((displayName) => !displayName) ? FALLBACK_CONVERSATION_TITLE : joined;
}

/** The participant whose picture stands for a direct conversation: the first other than the user. */
export function conversationPartner(conversation: Pick<Conversation, 'participants'>, userId: string | null | undefined) {
  const participants = conversation.participants ?? [];
  return participants.find((participant) => participant.id !== userId) ?? participants[0];
}

const conversationPath = (id: string) => `/conversations/${encodeURIComponent(id)}`;

/** Opens (or finds) the direct conversation with one user. */
export function openDirectConversation(userId: string): Promise<Conversation> {
  return api<Conversation>('/conversations', { method: 'POST', body: JSON.stringify({ participantIds: [userId] }) });
}

export function loadConversation(id: string): Promise<Conversation> {
  return api<Conversation>(conversationPath(id));
}

/** Adds one person; the answer may be another conversation than the one asked for. */
export function addConversationParticipant(id: string, userId: string): Promise<Conversation> {
  return api<Conversation>(`${conversationPath(id)}/participants`, { method: 'POST', body: JSON.stringify({ userId }) });
}

export function updateConversation(id: string, change: { name: string } | { iconAssetId: string }): Promise<Conversation> {
  return api<Conversation>(conversationPath(id), { method: 'PATCH', body: JSON.stringify(change) });
}

export async function removeConversationParticipant(id: string, userId: string): Promise<void> {
  await api(`${conversationPath(id)}/participants/${encodeURIComponent(userId)}`, { method: 'DELETE' });
}

/** Leaves a group, or hides a direct conversation. */
export async function leaveConversation(id: string): Promise<void> {
  await api(conversationPath(id), { method: 'DELETE' });
}
