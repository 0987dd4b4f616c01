// The workspace's open-calls list and the call operations. Only this hook
// changes the list: it is replaced by a load (at start, on every change of the
// route's channel or community, on every gain of window focus) and edited by
// the call events and by the answers of the call requests. Events may overtake
// answers; both put the call at the front or remove it, so the last to arrive
// decides. The voice session itself stays with useVoice, reached through `voice`.
import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject } from 'react';
import { connectGateway } from '../core/gateway';
import type { Call } from '../core/protocol';
import {
  activeCallIn,
  answeringCallRequest,
  applyCallEvent,
  callRequest,
  callTitle,
  incomingCall,
  isFinalCall,
  leaveRequestFor,
  loadOpenCalls,
  putCallAtFront,
  removeCall,
  startCall,
} from '../voice/calls';
import { readCall } from './records';
import type { RoutePatch, WorkspaceRoute } from './route';

/** What the call operations need of the voice session. */
export interface CallVoice {
  /** Ends the session, without any request, when it belongs to this call. */
  endForCall(callId: string): void;
  /** Ends the session without a call request and leaves its voice view. */
  disconnect(): void;
}

export interface CallsInput {
  userId: string;
  route: WorkspaceRoute;
  navigate(patch: RoutePatch): void;
  currentRoute(): WorkspaceRoute;
  reportError(error: unknown, fallback?: string): void;
  setBanner(text: string): void;
  voice: MutableRefObject<CallVoice | null>;
}

export interface Calls {
  openCalls: Call[];
  /** The call the incoming-call card shows. */
  incoming: Call | null;
  /** An accept or decline of the card is on its way. */
  cardBusy: boolean;
  /** Starts a call in a conversation, or rejoins its active one; failures reach the caller. */
  callConversation(channelId: string): Promise<void>;
  accept(): Promise<void>;
  decline(): Promise<void>;
  /** The call request of leaving the held call (cancel or leave); never fails. */
  leaveCall(callId: string): Promise<void>;
  /** "Завершить звонок": ends the call for everybody, then leaves its room. */
  endCall(callId: string): Promise<void>;
}

/** The route patch of a call's voice view. */
export function callRoute(call: Call, title: string): RoutePatch {
  return { communityId: null, channelId: call.channelId, callId: call.id, mode: 'voice', name: title };
}

type CallsEdit = (calls: Call[]) => Call[];
/** Edits kept for loads still on their way; far more than can happen during one request. */
const EDIT_LOG_SIZE = 64;

export function useCalls({ userId, route, navigate, currentRoute, reportError, setBanner, voice }: CallsInput): Calls {
  const [openCalls, setOpenCalls] = useState<Call[]>([]);
  // Every edit by an event or an answer, numbered. A load's answer was made by
  // the service before the edits that came after it was asked for, so those
  // edits are applied again on top of it: a call started while a load was on
  // its way is not lost with the older list.
  const edits = useRef<Array<{ number: number; apply: CallsEdit }>>([]);
  const editCount = useRef(0);
  const edit = useCallback((apply: CallsEdit) => {
    editCount.current += 1;
    edits.current = [...edits.current.slice(-(EDIT_LOG_SIZE - 1)), { number: editCount.current, apply }];
    setOpenCalls(apply);
  }, []);
  const [cardBusy, setCardBusy] = useState(false);
  // The list as the latest render saw it, for operations that read it on a click.
  const listRef = useRef(openCalls);
  listRef.current = openCalls;

  // A load's answer counts only while the user and the selection are what they were when it was asked for.
  const selection = `${userId}|${route.communityId ?? ''}|${route.channelId ?? ''}`;
  const selectionRef = useRef(selection);
  selectionRef.current = selection;

  /** After a load: a route on a call that the service no longer lists falls back to the conversation. */
  const dropUnlistedCall = useCallback(
    (calls: readonly Call[]) => {
      const callId = currentRoute().callId;
      if (!callId || calls.some((entry) => entry.id === callId)) return;
      // The address moves first, so nothing derives the ended room from it again.
      navigate({ callId: null, mode: 'chat' });
      voice.current?.endForCall(callId);
    },
    [currentRoute, navigate, voice],
  );

  const load = useCallback(
    async (onFailure: 'report' | 'empty') => {
      const asked = selectionRef.current;
      const editsBefore = editCount.current;
      let calls: Call[];
      try {
        calls = await loadOpenCalls();
      } catch (error) {
        if (selectionRef.current !== asked) return;
        if (onFailure === 'report') {
          reportError(error);
          return;
        }
        calls = [];
      }
      if (selectionRef.current !== asked) return;
      const merged = edits.current
        .filter((entry) => entry.number > editsBefore)
        .reduce((list, entry) => entry.apply(list), calls);
      setOpenCalls(merged);
      dropUnlistedCall(merged);
    },
    [reportError, dropUnlistedCall],
  );

  // At start and whenever the route's channel or community changes.
  useEffect(() => {
    void load('report');
  }, [selection, load]);

  // Every gain of window focus.
  useEffect(() => {
    const onFocus = () => void load('report');
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [load]);

  // The service's changes. A finished call also ends its room and turns its voice view into its conversation.
  useEffect(() => {
    const gateway = connectGateway();
    const onCall = (payload?: unknown) => {
      const call = readCall(payload);
      if (!call) return;
      edit((calls) => applyCallEvent(calls, call));
      if (!isFinalCall(call)) return;
      if (currentRoute().callId === call.id) {
        navigate({ callId: null, communityId: null, channelId: call.channelId, mode: 'chat' });
      }
      voice.current?.endForCall(call.id);
    };
    gateway.on('call:incoming', onCall);
    gateway.on('call:changed', onCall);
    return () => {
      gateway.off('call:incoming', onCall);
      gateway.off('call:changed', onCall);
    };
  }, [userId, currentRoute, navigate, voice, edit]);

  const putAtFront = useCallback((call: Call) => edit((calls) => putCallAtFront(calls, call)), [edit]);
  const remove = useCallback((id: string) => edit((calls) => removeCall(calls, id)), [edit]);

  const callConversation = useCallback(
    async (channelId: string) => {
      const active = activeCallIn(listRef.current, channelId);
      if (active) {
        const title = callTitle(active, userId);
        const answer = await answeringCallRequest(active.id, 'rejoin');
        putAtFront(answer);
        navigate(callRoute(answer, title));
        return;
      }
      const answer = await startCall(channelId);
      putAtFront(answer);
      navigate(callRoute(answer, callTitle(answer, userId)));
    },
    [userId, navigate, putAtFront],
  );

  const incoming = useMemo(() => incomingCall(openCalls, userId), [openCalls, userId]);
  const incomingRef = useRef(incoming);
  incomingRef.current = incoming;
  // Blocks a second answer until the first has come back, before React has rendered the busy card.
  const answering = useRef(false);

  const answerCard = useCallback(
    async (answer: (call: Call) => Promise<void>, fallback: string) => {
      const call = incomingRef.current;
      if (!call || answering.current) return;
      answering.current = true;
      setCardBusy(true);
      setBanner('');
      try {
        await answer(call);
      } catch (error) {
        reportError(error, fallback);
        await load('empty');
      } finally {
        answering.current = false;
        setCardBusy(false);
      }
    },
    [setBanner, reportError, load],
  );

  const accept = useCallback(
    () =>
      answerCard(async (call) => {
        const answer = await answeringCallRequest(call.id, 'accept');
        putAtFront(answer);
        navigate(callRoute(answer, callTitle(answer, userId)));
      }, 'Не удалось принять звонок'),
    [answerCard, putAtFront, navigate, userId],
  );

  const decline = useCallback(
    () =>
      answerCard(async (call) => {
        await callRequest(call.id, 'decline');
        remove(call.id);
      }, 'Не удалось отклонить звонок'),
    [answerCard, remove],
  );

  const leaveCall = useCallback(
    async (callId: string) => {
      const call = listRef.current.find((entry) => entry.id === callId) ?? null;
      const request = leaveRequestFor(call, userId);
      if (request) {
        try {
          await callRequest(callId, request);
        } catch (error) {
          reportError(error, 'Не удалось завершить звонок');
        }
      }
      // An active call stays listed, so its conversation offers to return.
      if (call && call.status !== 'ACTIVE') remove(callId);
    },
    [userId, reportError, remove],
  );

  const endCall = useCallback(
    async (callId: string) => {
      try {
        await callRequest(callId, 'end');
      } catch (error) {
        reportError(error, 'Не удалось завершить звонок');
        return;
      }
      remove(callId);
      voice.current?.disconnect();
    },
    [reportError, remove, voice],
  );

  return { openCalls, incoming, cardBusy, callConversation, accept, decline, leaveCall, endCall };
}
