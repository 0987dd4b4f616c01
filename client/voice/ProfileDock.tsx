// The profile dock, always at the foot of the navigator: the own name and the
// microphone, sound and settings buttons.
import type { User } from '../core/protocol';
import { Avatar } from '../messaging/Avatar';
import type { VoiceFlags } from './flags';
import { HeadphonesMark, MicrophoneMark } from './icons';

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
