// The workspace's voice state: the one `VoiceSession`, the microphone and
// deafened flags, what the room reports (voice states, speaking identities),
// the requested stream and the running `VoiceRoom`. Only this hook changes
// them; screens call its operations. A room runs per (channel, call) pair and
// is replaced, never reused, when the pair changes.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { NETWORK_MESSAGE } from '../core/api';
import type { User, VoiceOccupant, VoiceOccupantsSnapshot } from '../core/protocol';
import type { RoutePatch, WorkspaceRoute } from '../workspace/route';
import { INITIAL_FLAGS, toggleDeafened, toggleMicrophone, type VoiceFlags } from './flags';
import { requestMediaGrant } from './grant';
import { removeOccupant, replaceChannelOccupants, type ParticipantVoiceStates } from './occupants';
import {
  afterLeaveRoute,
  channelSession,
  isOnView,
  sameRoom,
  sessionFromRoute,
  streamSession,
  voiceRoute,
  VOICE_CHANNEL_FALLBACK_NAME,
  type VoiceSession,
} from './session';
import { loadRoomRuntime } from './preload';
import type { VoiceRoom } from './voiceRoom';

export interface RequestedStream {
  identity: string;
  at: number;
}

export interface VoiceInput {
  user: User;
  route: WorkspaceRoute;
  navigate(patch: RoutePatch): void;
  currentRoute(): WorkspaceRoute;
  selectedCommunity: { id: string; name: string; channels: Array<{ id: string; name: string }> } | null;
  /** Title of the open conversation, when one is open. */
  conversationTitle: string | null;
  /** Title of the route's call when it is in the open-calls list. */
  callTitle: string | null;
  voiceOccupancy: VoiceOccupantsSnapshot[];
  setVoiceOccupancy(update: (occupancy: VoiceOccupantsSnapshot[]) => VoiceOccupantsSnapshot[]): void;
  /** The call request of leaving a call's room (cancel or leave); it reports its own failures. */
  leaveCall(callId: string): Promise<void>;
  /** The workspace's error banner, for a failure that happens before there is a room to show it. */
  reportError(error: unknown): void;
}

export interface Voice {
  session: VoiceSession | null;
  flags: VoiceFlags;
  speaking: string[];
  states: ParticipantVoiceStates;
  room: VoiceRoom | null;
  /** Whether the route shows the session's room. */
  onView: boolean;
  joinChannel(channel: { id: string; name: string }, community: { id: string; name: string }): void;
  openStream(community: { id: string; name: string }, channelId: string, identity: string): void;
  toggleMicrophone(): void;
  toggleDeafened(): void;
  returnToRoom(): void;
  /** The dock's disconnect and the failure panel's "Отключиться": the microphone flag stays. */
  leave(): Promise<void>;
  /** Leaving without a call request: ends the session and leaves its voice view. */
  disconnect(): void;
  /** "Покинуть": stops the own share, turns the microphone flag off, then leaves. */
  leaveFromRoom(): Promise<void>;
  /** Ends the session when it belongs to this community (leaving the community). */
  endForCommunity(communityId: string): void;
  /** Ends the session when it belongs to this call (the call is over). */
  endForCall(callId: string): void;
}

const EMPTY_STATES: ParticipantVoiceStates = new Map();

export function useVoice(input: VoiceInput): Voice {
  const { user, route, navigate, currentRoute, selectedCommunity, setVoiceOccupancy, leaveCall } = input;
  const [session, setSessionState] = useState<VoiceSession | null>(null);
  const [flags, setFlags] = useState<VoiceFlags>(INITIAL_FLAGS);
  const [speaking, setSpeaking] = useState<string[]>([]);
  const [states, setStates] = useState<ParticipantVoiceStates>(EMPTY_STATES);
  const [requested, setRequested] = useState<RequestedStream | null>(null);
  const [room, setRoom] = useState<VoiceRoom | null>(null);

  // Values the room's reports and the later answers read at the time they come.
  const latest = useRef({ session, flags, selectedCommunity, occupancy: input.voiceOccupancy });
  latest.current = { session, flags, selectedCommunity, occupancy: input.voiceOccupancy };
  const runtimeFailure = useRef(() => {});
  // The record is read by answers and events that may come before the next
  // render (a call ending just as the route starts its room): each change is
  // visible to them at once.
  const setSession = useCallback((next: VoiceSession | null) => {
    latest.current.session = next;
    setSessionState(next);
  }, []);

  // The route starts rooms too: a reload, a link or a navigation to a voice view.
  const channelName = selectedCommunity?.channels.find((channel) => channel.id === route.channelId)?.name;
  const routeSession = useMemo(
    () =>
      sessionFromRoute(
        route,
        {
          callTitle: input.callTitle,
          channelName: channelName === undefined ? null : channelName || VOICE_CHANNEL_FALLBACK_NAME,
          conversationTitle: input.conversationTitle,
          communityName: selectedCommunity?.name ?? null,
        },
        latest.current.session,
        Date.now(),
      ),
    [route, input.callTitle, channelName, input.conversationTitle, selectedCommunity?.name],
  );
  // Only while the address still asks for it: a leave or a finished call has
  // already moved the address on when a late render derives the old view again.
  useEffect(() => {
    if (!routeSession || routeSession === latest.current.session) return;
    if (isOnView(currentRoute(), routeSession)) setSession(routeSession);
  }, [routeSession, setSession, currentRoute]);

  // One VoiceRoom per (channel, call).
  const channelId = session?.channelId ?? null;
  const callId = session?.callId ?? null;
  useEffect(() => {
    if (!channelId) return;
    const pair = { channelId, callId };
    let ended = false;
    let stop = () => {};
    // The grant and the room runtime are fetched side by side: neither needs
    // the other. The room reads the grant's answer, and drops it once ended.
    const grant = requestMediaGrant(pair);
    grant.catch(() => undefined);
    const runtimeFailed = () => {
      if (ended) return;
      // The room's code could not be fetched (the network is gone, or a newer
      // build replaced it): there is no room whose notice could say so, so the
      // banner does, and the session ends instead of connecting forever.
      runtimeFailure.current();
    };
    void loadRoomRuntime().then(({ openVoiceRoom }) => {
      if (ended) return;
      const opened = openVoiceRoom(pair, {
        grant,
        selfIdentity: user.id,
        flags: latest.current.flags,
        knownOccupants: latest.current.occupancy.find((entry) => entry.channelId === channelId)?.occupants ?? [],
        reports: {
          occupants: (occupants) => {
            const current = latest.current;
            if (!current.session?.communityId || current.session.communityId !== current.selectedCommunity?.id) return;
            setVoiceOccupancy((list) => replaceChannelOccupants(list, channelId, occupants));
          },
          states: setStates,
          speaking: (identities) =>
            setSpeaking((previous) =>
              previous.length === identities.length && previous.every((id, index) => id === identities[index])
                ? previous
                : identities,
            ),
          microphoneOff: () => setFlags((current) => ({ ...current, microphone: false })),
        },
      });
      setRoom(opened.room);
      setSpeaking([]);
      stop = opened.close;
    }, runtimeFailed);
    return () => {
      ended = true;
      stop();
      setRoom(null);
    };
  }, [channelId, callId, user.id, setVoiceOccupancy]);

  useEffect(() => room?.setFlags(flags), [room, flags]);
  useEffect(() => room?.requestStream(requested), [room, requested]);
  const knownOccupants: VoiceOccupant[] | undefined = input.voiceOccupancy.find(
    (entry) => entry.channelId === channelId,
  )?.occupants;
  useEffect(() => {
    if (knownOccupants) room?.setKnownOccupants(knownOccupants);
  }, [room, knownOccupants]);

  const end = useCallback(() => {
    const current = latest.current.session;
    if (!current) return;
    if (current.communityId) setVoiceOccupancy((list) => removeOccupant(list, current.channelId, user.id));
    setSession(null);
    setSpeaking([]);
    setStates(EMPTY_STATES);
    setRequested(null);
  }, [setVoiceOccupancy, setSession, user.id]);

  const disconnect = useCallback(() => {
    const current = latest.current.session;
    if (!current) return;
    // The address moves first, so nothing derives the ended room from it again.
    if (isOnView(currentRoute(), current)) navigate(afterLeaveRoute(current));
    end();
  }, [currentRoute, end, navigate]);
  runtimeFailure.current = () => {
    input.reportError(new Error(NETWORK_MESSAGE));
    disconnect();
  };

  // A call's room first tells the service (cancel or leave), then disconnects
  // whatever the answer; unless the room was replaced or ended meanwhile.
  const leave = useCallback(async () => {
    const current = latest.current.session;
    if (!current) return;
    if (current.callId) await leaveCall(current.callId);
    if (sameRoom(latest.current.session, current)) disconnect();
  }, [leaveCall, disconnect]);

  const leaveFromRoom = useCallback(async () => {
    await room?.leave();
    setFlags((current) => ({ ...current, microphone: false }));
    await leave();
  }, [room, leave]);

  const joinChannel = useCallback(
    (channel: { id: string; name: string }, community: { id: string; name: string }) => {
      const next = channelSession(channel, community, Date.now());
      setSession(next);
      setSpeaking([]);
      navigate(voiceRoute(next));
    },
    [navigate, setSession],
  );

  const openStream = useCallback(
    (community: { id: string; name: string }, streamChannelId: string, identity: string) => {
      const selected = latest.current.selectedCommunity;
      const name =
        selected?.id === community.id
          ? (selected.channels.find((channel) => channel.id === streamChannelId)?.name ?? null)
          : null;
      const next = streamSession(streamChannelId, community, name, latest.current.session, Date.now());
      setSession(next);
      setRequested({ identity, at: Date.now() });
      navigate(voiceRoute(next));
    },
    [navigate, setSession],
  );

  const returnToRoom = useCallback(() => {
    const current = latest.current.session;
    if (current) navigate(voiceRoute(current));
  }, [navigate]);

  const endForCommunity = useCallback(
    (communityId: string) => {
      if (latest.current.session?.communityId === communityId) end();
    },
    [end],
  );

  const endForCall = useCallback(
    (callId: string) => {
      if (latest.current.session?.callId === callId) end();
    },
    [end],
  );

  return {
    session,
    flags,
    speaking,
    states,
    room,
    onView: isOnView(route, session),
    joinChannel,
    openStream,
    toggleMicrophone: useCallback(() => setFlags(toggleMicrophone), []),
    toggleDeafened: useCallback(() => setFlags(toggleDeafened), []),
    returnToRoom,
    leave,
    disconnect,
    leaveFromRoom,
    endForCommunity,
    endForCall,
  };
}
