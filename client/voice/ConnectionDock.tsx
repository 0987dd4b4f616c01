// The connection dock at the foot of the navigator, while a voice session exists.
import { useEffect, useState } from 'react';
import { formatElapsed } from './clock';
import { VOICE_CHANNEL_FALLBACK_NAME, type VoiceSession } from './session';

export const CLOCK_TICK_MS = 1000;

function DockClock({ connectedAt }: { connectedAt: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), CLOCK_TICK_MS);
    return () => clearInterval(timer);
  }, [connectedAt]);
  return (
    <span className="vc-dock-clock" data-voice-clock="">
      {formatElapsed(connectedAt, now)}
    </span>
  );
}

export function ConnectionDock({
  session,
  onReturn,
  onLeave,
}: {
  session: VoiceSession;
  onReturn(): void;
  onLeave(): void;
}) {
  const place = session.communityName ?? (session.callId ? 'Личный звонок' : VOICE_CHANNEL_FALLBACK_NAME);
  return (
    <section className="vc-connection-dock" aria-label="Голосовое подключение">
      <button type="button" className="vc-dock-main" onClick={onReturn}>
        <strong>{session.name}</strong>
        <small>{place}</small>
        <DockClock connectedAt={session.connectedAt} />
      </button>
      <button
        type="button"
        className="vc-dock-leave"
        aria-label="Отключиться от голосового канала"
        title="Отключиться"
        onClick={onLeave}
      >
        ✕
      </button>
    </section>
  );
}
