// Calls as the client sees them: the open-calls list and its edits, the title
// of a call, the incoming call, the card's countdown, and the requests. The
// workspace (useCalls) owns the list; these functions only compute the next one.
import { api } from '../core/api';
import { FINAL_CALL_STATUSES, type Call } from '../core/protocol';
import { newClientId } from '../messaging/sending';
import { INVALID_ANSWER, readCall } from '../workspace/records';

export const PRIVATE_CALL_TITLE = 'Личный звонок';

export function isFinalCall(call: Pick<Call, 'status'>): boolean {
  return FINAL_CALL_STATUSES.includes(call.status);
}

/** The record first, any other record with its id dropped. */
export function putCallAtFront(calls: readonly Call[], call: Call): Call[] {
  return [call, ...calls.filter((entry) => entry.id !== call.id)];
}

export function removeCall(calls: readonly Call[], id: string): Call[] {
  return calls.filter((entry) => entry.id !== id);
}

/** `call:incoming` and `call:changed` alike: a finished call leaves, an open one goes first. */
export function applyCallEvent(calls: readonly Call[], call: Call): Call[] {
  return isFinalCall(call) ? removeCall(calls, call.id) : putCallAtFront(calls, call);
}

/** The conversation's name, else everybody in the call but the own user, else "Личный звонок". */
export function callTitle(call: Call, ownUserId: string): string {
  if (call.channel.name) return call.channel.name;
  const people = [call.caller, ...call.recipients.map((recipient) => recipient.user)];
  const names = people.filter((person) => person.id !== ownUserId).map((person) => person.displayName);
  return names.join(', ') || PRIVATE_CALL_TITLE;
}

/** The first open call that still waits for the own user's answer. */
export function incomingCall(calls: readonly Call[], ownUserId: string): Call | null {
  return (
    calls.find(
      (call) =>
        (call.status === 'RINGING' || call.status === 'ACTIVE') &&
        call.recipients.some((recipient) => recipient.user.id === ownUserId && recipient.status === 'PENDING'),
    ) ?? null
  );
}

/** The open call of a conversation that can be rejoined. */
export function activeCallIn(calls: readonly Call[], channelId: string): Call | null {
  return calls.find((call) => call.channelId === channelId && call.status === 'ACTIVE') ?? null;
}

/** Milliseconds of ringing left at `now`, never below zero. */
export function ringRemainingMs(expiresAt: string, now: number): number {
  return Math.max(0, Date.parse(expiresAt) - now);
}

/** Remaining time as m:ss, whole seconds rounded up (1:05). */
export function countdownText(remainingMs: number): string {
  const seconds = Math.ceil(Math.max(0, remainingMs) / 1000);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

export type LeaveRequest = 'cancel' | 'leave' | null;

/** What leaving a held call asks of the service: the caller cancels a ringing call; an active one is left. */
export function leaveRequestFor(call: Call | null, ownUserId: string): LeaveRequest {
  if (!call) return null;
  if (call.status === 'RINGING' && call.caller.id === ownUserId) return 'cancel';
  if (call.status === 'ACTIVE') return 'leave';
  return null;
}

function readCallAnswer(answer: unknown): Call {
  const call = readCall(answer);
  if (!call) throw new Error(INVALID_ANSWER);
  return call;
}

export function readCalls(answer: unknown): Call[] {
  if (!Array.isArray(answer)) throw new Error(INVALID_ANSWER);
  return answer.flatMap((entry) => {
    const call = readCall(entry);
    return call ? [call] : [];
  });
}

const callPath = (id: string, action: string) => `/calls/${encodeURIComponent(id)}/${action}`;

export async function loadOpenCalls(): Promise<Call[]> {
  return readCalls(await api('/calls/open'));
}

/** Starts a call in a conversation; every start has a fresh `clientId`. */
export async function startCall(channelId: string): Promise<Call> {
  const body = JSON.stringify({ clientId: newClientId() });
  return readCallAnswer(await api(`/channels/${encodeURIComponent(channelId)}/calls`, { method: 'POST', body }));
}

/** rejoin and accept answer with the call. */
export async function answeringCallRequest(id: string, action: 'rejoin' | 'accept'): Promise<Call> {
  return readCallAnswer(await api(callPath(id, action), { method: 'POST' }));
}

/** decline, cancel, leave and end: the answer is not read. */
export async function callRequest(id: string, action: 'decline' | 'cancel' | 'leave' | 'end'): Promise<void> {
  await api(callPath(id, action), { method: 'POST' });
}
