// The one voice room the workspace holds: how it is derived from the route and
// from clicks, and which changes of it start a new room. The workspace owns the
// record; these functions only compute the next one.
import type { RoutePatch, WorkspaceRoute } from '../workspace/route';

export interface VoiceSession {
  /** The voice channel, or the conversation channel of a call. */
  channelId: string;
  /** Title shown in the room header and in the dock. */
  name: string;
  communityId: string | null;
  communityName: string | null;
  callId: string | null;
  /** Client clock (ms) when the connection began; drives the dock timer. */
  connectedAt: number;
}

export const VOICE_CHANNEL_FALLBACK_NAME = 'Голосовая линия';
export const CONVERSATION_FALLBACK_NAME = 'Личная беседа';
export const STREAM_FALLBACK_NAME = 'Голосовая трансляция';

/** A room is the pair (channel, call): another pair means another connection. */
export function sameRoom(a: Pick<VoiceSession, 'channelId' | 'callId'> | null, b: Pick<VoiceSession, 'channelId' | 'callId'> | null): boolean {
  if (!a || !b) return a === b;
  return a.channelId === b.channelId && a.callId === b.callId;
}

/** Requests of a room (media grant, screen-share announcement) live under this path. */
export function roomPath(session: Pick<VoiceSession, 'channelId' | 'callId'>): string {
  return session.callId
    ? `/calls/${encodeURIComponent(session.callId)}`
    : `/channels/${encodeURIComponent(session.channelId)}`;
}

/** What the route names for a voice view, and what the workspace knows to title it. */
export interface RouteSessionContext {
  /** Title of the route's call when it is in the open-calls list. */
  callTitle: string | null;
  /** Name of the route's channel in the selected community. */
  channelName: string | null;
  /** Title of the open conversation. */
  conversationTitle: string | null;
  communityName: string | null;
}

/**
 * The session a voice route asks for, or the current one when nothing of it
 * differs (so an unchanged route never replaces the record). Null when the
 * route is not a voice view with a channel.
 */
export function sessionFromRoute(
  route: WorkspaceRoute,
  context: RouteSessionContext,
  current: VoiceSession | null,
  now: number,
): VoiceSession | null {
  if (route.mode !== 'voice' || !route.channelId) return null;
  const wanted = {
    channelId: route.channelId,
    callId: route.callId,
    name:
      context.callTitle ??
      context.channelName ??
      context.conversationTitle ??
      route.name ??
      CONVERSATION_FALLBACK_NAME,
    communityId: route.communityId,
    communityName: context.communityName,
  };
  const keepsClock = current !== null && sameRoom(current, wanted);
  if (
    keepsClock &&
    current.name === wanted.name &&
    current.communityId === wanted.communityId &&
    current.communityName === wanted.communityName
  ) {
    return current;
  }
  return { ...wanted, connectedAt: keepsClock ? current.connectedAt : now };
}

/** The session of a click on a voice channel: always a fresh clock. */
export function channelSession(
  channel: { id: string; name: string },
  community: { id: string; name: string },
  now: number,
): VoiceSession {
  return {
    channelId: channel.id,
    name: channel.name || VOICE_CHANNEL_FALLBACK_NAME,
    communityId: community.id,
    communityName: community.name,
    callId: null,
    connectedAt: now,
  };
}

/** The session of opening somebody's stream from a channel row or a community preview. */
export function streamSession(
  channelId: string,
  community: { id: string; name: string },
  selectedChannelName: string | null,
  current: VoiceSession | null,
  now: number,
): VoiceSession {
  const keeps = current !== null && current.callId === null && current.channelId === channelId;
  return {
    channelId,
    name: selectedChannelName ?? STREAM_FALLBACK_NAME,
    communityId: community.id,
    communityName: community.name,
    callId: null,
    connectedAt: keeps ? current.connectedAt : now,
  };
}

/** The route patch of the voice view of a session. */
export function voiceRoute(session: VoiceSession): RoutePatch {
  return {
    communityId: session.communityId,
    channelId: session.channelId,
    callId: session.callId,
    mode: 'voice',
    name: session.communityId ? null : session.name,
  };
}

/** Whether the route shows this session's room (its voice view, same channel and call). */
export function isOnView(route: WorkspaceRoute, session: VoiceSession | null): boolean {
  return (
    session !== null &&
    route.mode === 'voice' &&
    route.channelId === session.channelId &&
    (route.callId ?? null) === session.callId
  );
}

/** Where leaving a room on view goes: its community, or the call's conversation. */
export function afterLeaveRoute(session: VoiceSession): RoutePatch {
  if (session.communityId) return { communityId: session.communityId, channelId: null, mode: 'community', callId: null };
  return { communityId: null, channelId: session.channelId, mode: 'chat', callId: null, name: session.name };
}
