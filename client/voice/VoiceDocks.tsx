// The connection dock (while a voice session exists) and the profile dock
// (always) at the foot of the navigator.
import { useEffect, useState } from 'react';
import type { User } from '../core/protocol';
import { Avatar } from '../messaging/Avatar';
import { formatElapsed } from './clock';
import type { VoiceFlags } from './flags';
import { HeadphonesMark, MicrophoneMark } from './icons';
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

export function ProfileDock({
  user,
  flags,
  onToggleMicrophone,
  onToggleDeafened,
  onSettings,
}: {
  user: User;
  flags: VoiceFlags;
  onToggleMicrophone(): void;
  onToggleDeafened(): void;
  onSettings(): void;
}) {
  const microphoneLabel = flags.microphone ? 'Выключить микрофон' : 'Включить микрофон';
  const soundLabel = flags.deafened ? 'Вернуть звук' : 'Заглушить звук';
  return (
    <section className="vc-profile-dock" aria-label="Профиль">
      <Avatar name={user.displayName} assetId={user.avatarAssetId ?? null} size={32} />
      <span className="vc-profile-name">{user.displayName}</span>
      <button
        type="button"
        aria-label={microphoneLabel}
        title={microphoneLabel}
        aria-pressed={flags.microphone}
        className={flags.microphone ? 'vc-on' : undefined}
        onClick={onToggleMicrophone}
      >
        <MicrophoneMark crossed={!flags.microphone} />
      </button>
      <button
        type="button"
        aria-label={soundLabel}
        title={soundLabel}
        aria-pressed={flags.deafened}
        className={flags.deafened ? 'vc-on' : undefined}
        onClick={onToggleDeafened}
      >
        <HeadphonesMark crossed={flags.deafened} />
      </button>
      <button type="button" aria-label="Настройки" title="Настройки" onClick={onSettings}>
        ⚙
      </button>
    </section>
  );
}
