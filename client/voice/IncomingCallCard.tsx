// The incoming-call card above the workspace: who calls, the time left to
// answer (counted every second from the service's end of ringing), and the two
// answers. It has no close button: it goes when the call stops waiting for the
// own answer. At zero it waits, disabled, for the service's change.
import { useEffect, useId, useRef, useState } from 'react';
import { useModalFocus } from '../app/ui/useModalFocus';
import type { Call } from '../core/protocol';
import { Avatar } from '../messaging/Avatar';
import { countdownText, ringRemainingMs } from './calls';
import './calls.css';

export const COUNTDOWN_TICK_MS = 1000;

export interface IncomingCallCardProps {
  call: Call;
  /** An accept or decline is on its way. */
  busy: boolean;
  onAccept(): void;
  onDecline(): void;
}

/** Milliseconds of ringing left, recomputed at once and every second. */
function useRemaining(expiresAt: string): number {
  const [remaining, setRemaining] = useState(() => ringRemainingMs(expiresAt, Date.now()));
  useEffect(() => {
    const tick = () => setRemaining(ringRemainingMs(expiresAt, Date.now()));
    tick();
    const timer = window.setInterval(tick, COUNTDOWN_TICK_MS);
    return () => window.clearInterval(timer);
  }, [expiresAt]);
  return remaining;
}

export function IncomingCallCard({ call, busy, onAccept, onDecline }: IncomingCallCardProps) {
  const remaining = useRemaining(call.expiresAt);
  const headingId = useId();
  const lineId = useId();
  const card = useRef<HTMLDivElement>(null);
  const over = remaining === 0;
  const disabled = busy || over;

  // A modal card: the keyboard lands on it and stays on its answers until it goes.
  useModalFocus(card, call.id);

  return (
    <div
      ref={card}
      className="vc-incoming"
      role="dialog"
      aria-modal="true"
      aria-labelledby={headingId}
      aria-describedby={lineId}
      tabIndex={-1}
    >
      <Avatar name={call.caller.displayName} assetId={call.caller.avatarAssetId} size={56} decorative />
      <div className="vc-incoming-text">
        <p id={lineId} className="ws-eyebrow">
          {over ? 'Завершаем вызов' : `Входящий звонок · ${countdownText(remaining)}`}
        </p>
        <h2 id={headingId}>{call.caller.displayName}</h2>
        <p>{call.channel.kind === 'GROUP_DIRECT' ? 'Групповой голосовой вызов' : call.caller.displayName}</p>
      </div>
      <div className="vc-incoming-actions">
        <button type="button" className="ws-danger" disabled={disabled} onClick={onDecline}>
          Отклонить
        </button>
        <button type="button" disabled={disabled} onClick={onAccept}>
          {busy ? 'Подключаем...' : 'Принять'}
        </button>
      </div>
    </div>
  );
}
