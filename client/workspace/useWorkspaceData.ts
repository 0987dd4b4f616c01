// What the workspace loads and keeps for the life of the page: the lists, the
// selected community, the open conversation, the voice occupancy, the error
// banner, and the gateway events that keep them current. The open calls are
// useCalls'.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../core/api';
import { closeGateway, connectGateway } from '../core/gateway';
import {
  type Community,
  type CommunityDetail,
  type Conversation,
  type Presence,
  type User,
  type VoiceOccupantsSnapshot,
} from '../core/protocol';
import { applyActivityToConversations } from '../messaging';
import { loadCommunityList } from './communities';
import { failureText, readActivity, readConversation, readConversations, readFriendRequests } from './records';
import type { WorkspaceRoute } from './route';
import { useSelectedCommunity } from './useSelectedCommunity';
import { useVoiceOccupancy } from './useVoiceOccupancy';

export { VOICE_POLL_MS } from './useVoiceOccupancy';

export interface WorkspaceData {
  communities: Community[];
  conversations: Conversation[];
  incomingRequests: number;
  /** The detail of the route's community, once loaded. */
  selectedCommunity: CommunityDetail | null;
  /** True while the route names a community whose detail has not arrived (nor failed). */
  communityPending: boolean;
  openConversation: Conversation | null;
  voiceOccupancy: VoiceOccupantsSnapshot[];
  /** Patches the occupancy between two polls (the voice room's own report). */
  setVoiceOccupancy(update: (occupancy: VoiceOccupantsSnapshot[]) => VoiceOccupantsSnapshot[]): void;
  banner: string;
  setBanner(text: string): void;
  /** Shows a failure's own message in the banner, or the fallback when it has none. */
  reportError(error: unknown, fallback?: string): void;
  loadCommunities(): Promise<void>;
  loadConversationsAndRequests(): Promise<void>;
  /** Loads the selected community again; rejects when the load fails. */
  reloadSelectedCommunity(): Promise<void>;
  setSelectedCommunity(detail: CommunityDetail | null): void;
  setOpenConversation(conversation: Conversation | null): void;
  setIncomingRequests(count: number): void;
  removeCommunity(id: string): void;
  removeConversation(id: string): void;
}

const path = (...parts: string[]) => parts.map(encodeURIComponent).join('/');

/** The `id` of an event payload, when it carries one. */
function idOf(payload: unknown): string | null {
  const id = payload !== null && typeof payload === 'object' ? (payload as { id?: unknown }).id : undefined;
  return typeof id === 'string' && id !== '' ? id : null;
}

export function useWorkspaceData(
  user: User | null,
  route: WorkspaceRoute,
  replaceRoute: (address: string) => void,
): WorkspaceData {
  const [communities, setCommunities] = useState<Community[]>([]);
  const [conversations, setConversations] = useState<Conversation[]>([]);
  const [incomingRequests, setIncomingRequests] = useState(0);
  const [openConversation, setOpenConversation] = useState<Conversation | null>(null);
  const [banner, setBanner] = useState('');

  const { communityId, channelId } = route;
  // The selection's loads follow the signed-in person, not every reload of the record.
  const userId = user?.id;
  // The route as the latest render saw it, for answers that arrive later.
  const routeRef = useRef(route);
  routeRef.current = route;

  const reportError = useCallback((error: unknown, fallback = '') => {
    const text = failureText(error, fallback);
    if (text) setBanner(text);
  }, []);

  const loadCommunities = useCallback(async () => {
    try {
      setCommunities(await loadCommunityList());
    } catch (error) {
      reportError(error);
    }
  }, [reportError]);

  const loadConversationsAndRequests = useCallback(async () => {
    try {
      const [conversationAnswer, requestAnswer] = await Promise.all([api('/conversations'), api('/friend-requests')]);
      const requests = readFriendRequests(requestAnswer);
      setConversations(readConversations(conversationAnswer));
      setIncomingRequests(requests.filter((request) => request.direction === 'INCOMING').length);
    } catch (error) {
      reportError(error);
    }
  }, [reportError]);

  // Load step 1: the lists, whenever the user record changes.
  useEffect(() => {
    if (!user) return;
    void loadCommunities();
    void loadConversationsAndRequests();
  }, [user, loadCommunities, loadConversationsAndRequests]);

  // Load step 2: the selected community.
  const { selectedCommunity, communityPending, reloadSelectedCommunity, setSelectedCommunity } = useSelectedCommunity(
    userId,
    communityId,
    reportError,
  );

  // Load step 3: the open conversation, outside communities only.
  useEffect(() => {
    setOpenConversation(null);
    if (!userId || communityId || !channelId) return;
    let current = true;
    api(`/conversations/${path(channelId)}`)
      .then((answer) => {
        if (current) setOpenConversation(readConversation(answer));
      })
      .catch((error: unknown) => {
        if (current) reportError(error);
      });
    return () => {
      current = false;
    };
  }, [userId, communityId, channelId, reportError]);

  // Load step 4: the voice occupancy, while the selected community is loaded.
  const [voiceOccupancy, setVoiceOccupancy] = useVoiceOccupancy(selectedCommunity?.id ?? null, reportError);

  // Load step 6: one gateway connection per user record; closed when it changes or the page goes.
  useEffect(() => {
    if (!user) return;
    connectGateway();
    return () => closeGateway();
  }, [user]);

  // The gateway wiring, registered again on every change of channel, community or user.
  useEffect(() => {
    if (!user) return;
    const gateway = connectGateway();

    const onActivity = (payload?: unknown) => {
      const event = readActivity(payload);
      if (!event) return;
      setConversations((list) => applyActivityToConversations(list, event));
      void loadCommunities();
      void loadConversationsAndRequests();
      if (event.communityId && event.communityId === routeRef.current.communityId) {
        // A failed reload keeps the detail it had and says so, like every load.
        reloadSelectedCommunity().catch(reportError);
      }
    };

    const onNotification = () => {
      void loadConversationsAndRequests();
    };

    const onConversationChanged = (payload?: unknown) => {
      void loadConversationsAndRequests();
      const id = payload !== null && typeof payload === 'object' ? (payload as { id?: unknown }).id : undefined;
      const open = routeRef.current;
      if (typeof id !== 'string' || open.communityId || open.channelId !== id) return;
      api(`/conversations/${path(id)}`)
        .then((answer) => {
          const now = routeRef.current;
          if (!now.communityId && now.channelId === id) setOpenConversation(readConversation(answer));
        })
        .catch(() => {
          const now = routeRef.current;
          if (now.communityId || now.channelId !== id) return;
          setOpenConversation(null);
          replaceRoute('/app/?mode=friends');
        });
    };

    const onPresence = (payload?: unknown) => {
      if (payload === null || typeof payload !== 'object') return;
      const { userId, presence } = payload as { userId?: unknown; presence?: unknown };
      if (typeof userId !== 'string' || typeof presence !== 'string') return;
      setOpenConversation((conversation) => {
        if (!conversation || !conversation.participants.some((participant) => participant.id === userId)) {
          return conversation;
        }
        return {
          ...conversation,
          participants: conversation.participants.map((participant) =>
            participant.id === userId ? { ...participant, presence: presence as Presence } : participant,
          ),
        };
      });
    };

    // The user was removed from a community (kicked, banned, or it was deleted).
    const onCommunityRemoved = (payload?: unknown) => {
      const id = idOf(payload);
      if (!id) return;
      setCommunities((list) => list.filter((community) => community.id !== id));
      if (routeRef.current.communityId !== id) return;
      setSelectedCommunity(null);
      replaceRoute('/app/?mode=friends');
    };

    // A community's name, description or picture changed.
    const onCommunityChanged = (payload?: unknown) => {
      const id = idOf(payload);
      if (!id) return;
      void loadCommunities();
      if (routeRef.current.communityId === id) reloadSelectedCommunity().catch(reportError);
    };

    const wiring: Array<[string, (payload?: unknown) => void]> = [
      ['community:removed', onCommunityRemoved],
      ['community:changed', onCommunityChanged],
      ['message:activity', onActivity],
      ['unread:changed', onActivity],
      ['notification:created', onNotification],
      ['conversation:changed', onConversationChanged],
      ['presence:changed', onPresence],
    ];
    for (const [event, handler] of wiring) gateway.on(event, handler);
    return () => {
      for (const [event, handler] of wiring) gateway.off(event, handler);
    };
  }, [
    user,
    communityId,
    channelId,
    loadCommunities,
    loadConversationsAndRequests,
    reloadSelectedCommunity,
    replaceRoute,
    reportError,
    setSelectedCommunity,
  ]);

  const removeCommunity = useCallback((id: string) => {
    setCommunities((list) => list.filter((community) => community.id !== id));
  }, []);
  const removeConversation = useCallback((id: string) => {
    setConversations((list) => list.filter((conversation) => conversation.id !== id));
  }, []);

  return {
    communities,
    conversations,
    incomingRequests,
    selectedCommunity,
    communityPending,
    openConversation: communityId ? null : openConversation,
    voiceOccupancy,
    setVoiceOccupancy,
    banner,
    setBanner,
    reportError,
    loadCommunities,
    loadConversationsAndRequests,
    reloadSelectedCommunity,
    setSelectedCommunity,
    setOpenConversation,
    setIncomingRequests,
    removeCommunity,
    removeConversation,
  };
}
