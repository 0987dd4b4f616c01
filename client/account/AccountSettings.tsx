// The account settings pane of the workspace: profile and avatar, theme, audio
// preferences, e-mail, two-factor setup, sessions and sign-out. Everything it
// shows is loaded anew each time it opens.
import { useCallback, useEffect, useRef, useState, type FormEvent, type KeyboardEvent, type ReactNode } from 'react';
import { ThemeToggle } from '../app/ThemeToggle';
import { ApiError } from '../core/api';
import {
  readMediaPreferences,
  writeMediaPreferences,
  type MediaPreferences,
} from '../core/offline/mediaPreferences';
import { useAuth } from '../core/session';
import { Avatar, IMAGE_MIME_TYPES, uploadFile } from '../messaging';
import {
  REAUTHENTICATION_REQUIRED,
  confirmEmail,
  confirmTwoFactor,
  deviceOptions,
  endSession,
  loadSessions,
  requestEmailCode,
  sessionActivity,
  sessionDevice,
  startTwoFactorSetup,
  updateProfile,
  type AuthSession,
  type DeviceOption,
  type Reauthentication,
} from './accountSettings';
import { sixDigits } from './navigation';
import './accountSettings.css';

/** How long "Ник обновлён" stays beside the name. */
export const NAME_NOTICE_MS = 3200;

function failureText(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

const needsProof = (error: unknown) => error instanceof ApiError && error.code === REAUTHENTICATION_REQUIRED;

export function AccountSettings() {
  const [success, setSuccess] = useState('');
  return (
    <section className="acs" aria-labelledby="account-settings-title">
      <header className="acs-header">
        <span aria-hidden="true">⚙</span>
        <h1 id="account-settings-title">Настройки</h1>
      </header>
      <div className="acs-grid">
        <ProfileCard onSuccess={setSuccess} />
        <AudioCard />
        <EmailCard onSuccess={setSuccess} />
        <TwoFactorCard success={success} onSuccess={setSuccess} />
        <SessionsCard />
      </div>
    </section>
  );
}

function Card({ title, children }: { title: string; children: ReactNode }) {
  const id = `acs-${title.replace(/\s+/g, '-')}`;
  return (
    <section className="acs-card" aria-labelledby={id}>
      <h2 id={id}>{title}</h2>
      {children}
    </section>
  );
}

function Alert({ text }: { text: string }) {
  return text ? (
    <p className="acs-error" role="alert">
      {text}
    </p>
  ) : null;
}

function ProfileCard({ onSuccess }: { onSuccess(text: string): void }) {
  const { user, reload, logout } = useAuth();
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');
  const [nameBusy, setNameBusy] = useState(false);
  const [nameError, setNameError] = useState('');
  const [notice, setNotice] = useState(false);
  const [avatarBusy, setAvatarBusy] = useState(false);
  const [avatarError, setAvatarError] = useState('');

  useEffect(() => {
    if (!notice) return;
    const timer = setTimeout(() => setNotice(false), NAME_NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice]);

  const displayName = user?.displayName ?? 'Ostrel';

  const saveName = async (event: FormEvent) => {
    event.preventDefault();
    const name = draft.trim();
    if (!name || nameBusy) return;
    setNameBusy(true);
    setNameError('');
    try {
      await updateProfile({ displayName: name });
      await reload();
      setEditing(false);
      setNotice(true);
    } catch (error) {
      setNameError(failureText(error, 'Не удалось изменить ник'));
    } finally {
      setNameBusy(false);
    }
  };

  const uploadAvatar = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    if (!file) return;
    setAvatarBusy(true);
    setAvatarError('');
    try {
      const assetId = await uploadFile(file, IMAGE_MIME_TYPES);
      await updateProfile({ avatarAssetId: assetId });
      await reload();
      onSuccess('Аватар обновлён');
    } catch (error) {
      setAvatarError(failureText(error, 'Аватар не загружен'));
    } finally {
      setAvatarBusy(false);
      // Emptied, so that the same file can be chosen again.
      input.value = '';
    }
  };

  const removeAvatar = async () => {
    setAvatarError('');
    try {
      await updateProfile({ avatarAssetId: null });
      await reload();
      onSuccess('Аватар удалён');
    } catch (error) {
      setAvatarError(failureText(error, 'Аватар не удалён'));
    }
  };

  return (
    <Card title="Профиль">
      <div className="acs-preview">
        <Avatar name={displayName} assetId={user?.avatarAssetId ?? null} size={64} />
        <div>
          {editing ? (
            <form onSubmit={(event) => void saveName(event)}>
              <input
                aria-label="Новый ник"
                value={draft}
                minLength={1}
                maxLength={64}
                autoFocus
                disabled={nameBusy}
                onChange={(event) => setDraft(event.target.value)}
                onKeyDown={(event: KeyboardEvent) => {
                  if (event.key === 'Escape') setEditing(false);
                }}
              />
            </form>
          ) : (
            <div className="acs-name">
              <strong>{displayName}</strong>
              <button
                type="button"
                className="acs-icon"
                aria-label="Изменить ник"
                title="Изменить ник"
                onClick={() => {
                  setDraft(user?.displayName ?? '');
                  setNameError('');
                  setEditing(true);
                }}
              >
                ✎
              </button>
              {notice && (
                <span className="acs-notice" role="status">
                  Ник обновлён
                </span>
              )}
            </div>
          )}
          <small>@{user?.handle ?? ''}</small>
        </div>
      </div>
      <Alert text={nameError} />
      <div className="acs-row">
        <label className={`acs-file${avatarBusy ? ' acs-disabled' : ''}`}>
          {avatarBusy ? 'Загрузка...' : 'Загрузить аватар'}
          <input
            type="file"
            accept="image/jpeg,image/png,image/webp"
            disabled={avatarBusy}
            onChange={(event) => void uploadAvatar(event.currentTarget)}
          />
        </label>
        <button type="button" disabled={avatarBusy || !user?.avatarAssetId} onClick={() => void removeAvatar()}>
          Удалить
        </button>
      </div>
      <small className="acs-note">JPEG, PNG или WebP, не более 500 МиБ</small>
      <Alert text={avatarError} />
      <div className="acs-row acs-theme">
        <div>
          <strong>Тема</strong>
          <small>Минеральная тёмная или светлая</small>
        </div>
        <ThemeToggle />
      </div>
      <button type="button" className="acs-signout" onClick={() => void logout().catch(() => undefined)}>
        Выйти на этом устройстве
      </button>
    </Card>
  );
}

/** The audio devices of the platform, kept current while the pane is open. */
function useAudioDevices() {
  const [inputs, setInputs] = useState<DeviceOption[]>(deviceOptions([], 'audioinput'));
  const [outputs, setOutputs] = useState<DeviceOption[]>(deviceOptions([], 'audiooutput'));
  const [error, setError] = useState('');

  useEffect(() => {
    const media = navigator.mediaDevices;
    if (!media || typeof media.enumerateDevices !== 'function') {
      setError('Браузер не предоставляет доступ к аудиоустройствам');
      return;
    }
    let live = true;
    const list = () => {
      media.enumerateDevices().then(
        (devices) => {
          if (!live) return;
          setInputs(deviceOptions(devices, 'audioinput'));
          setOutputs(deviceOptions(devices, 'audiooutput'));
          setError('');
        },
        () => {
          if (live) setError('Не удалось получить список аудиоустройств');
        },
      );
    };
    list();
    media.addEventListener('devicechange', list);
    return () => {
      live = false;
      media.removeEventListener('devicechange', list);
    };
  }, []);

  return { inputs, outputs, error };
}

function AudioCard() {
  const [preferences, setPreferences] = useState<MediaPreferences>(readMediaPreferences);
  const { inputs, outputs, error } = useAudioDevices();
  const change = (patch: Partial<MediaPreferences>) => setPreferences(writeMediaPreferences({ ...preferences, ...patch }));
  const level = preferences.noiseSuppression;

  return (
    <Card title="Голос и звук">
      <p className="acs-text">Эти параметры применяются к текущей комнате сразу и сохраняются на устройстве.</p>
      <label className="acs-field">
        Микрофон
        <select value={preferences.inputDeviceId} onChange={(event) => change({ inputDeviceId: event.target.value })}>
          {inputs.map((option) => (
            <option key={option.value} value={option.value}>
              {option.label}
            </option>
          ))}
        </select>
      </label>
      <label className="acs-field">
        Устройство вывода
        <select value={preferences.outputDeviceId} onChange={(event) => change({ outputDeviceId: event.target.value })}>
          {outputs.map((option) => (
            <option key={option.value} value={option.value}>
              {option.label}
            </option>
          ))}
        </select>
      </label>
      <label className="acs-field">
        {`Шумоподавление ${level}%`}
        <input
          type="range"
          min={0}
          max={100}
          step={1}
          value={level}
          className="acs-slider"
          style={{ background: `linear-gradient(to right, var(--green) ${level}%, var(--line) ${level}%)` }}
          onChange={(event) => change({ noiseSuppression: Number(event.target.value) })}
        />
      </label>
      <div className="acs-field">
        <span id="acs-mic-mode">Режим микрофона</span>
        <div className="acs-segments" role="group" aria-labelledby="acs-mic-mode">
          {(
            [
              ['voice', 'Voice'],
              ['ptt', 'PTT · Space'],
            ] as const
          ).map(([mode, label]) => (
            <button
              key={mode}
              type="button"
              aria-pressed={preferences.inputMode === mode}
              className={preferences.inputMode === mode ? 'acs-on' : undefined}
              onClick={() => change({ inputMode: mode })}
            >
              {label}
            </button>
          ))}
        </div>
      </div>
      <Alert text={error} />
    </Card>
  );
}

/** Asks for the password or an authenticator code before a protected change. */
function ProofForm({ busy, onProof }: { busy: boolean; onProof(proof: Reauthentication): void }) {
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  return (
    <div className="acs-proof">
      <p className="acs-text">Подтвердите, что это вы: пароль или код из приложения.</p>
      <label className="acs-field">
        Пароль
        <input type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
      </label>
      <label className="acs-field">
        Код из приложения
        <input inputMode="numeric" autoComplete="one-time-code" value={code} onChange={(e) => setCode(sixDigits(e.target.value))} />
      </label>
      <button
        type="button"
        disabled={busy || (!password && code.length !== 6)}
        onClick={() => onProof(code.length === 6 ? { totpCode: code } : { password })}
      >
        Продолжить
      </button>
    </div>
  );
}

function EmailCard({ onSuccess }: { onSuccess(text: string): void }) {
  const { user, reload } = useAuth();
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [sent, setSent] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [askProof, setAskProof] = useState(false);

  if (user?.emailVerified) {
    return (
      <Card title="Email">
        <p className="acs-text">Адрес подтверждён и используется для восстановления доступа и проверки новых устройств.</p>
        <p>
          <strong>{user.email}</strong> <span className="acs-mark">Подтверждён</span>
        </p>
      </Card>
    );
  }

  const send = async (proof?: Reauthentication) => {
    setBusy(true);
    setError('');
    try {
      await requestEmailCode(email, proof);
      setAskProof(false);
      setSent(true);
    } catch (failure) {
      if (needsProof(failure)) setAskProof(true);
      setError(failureText(failure, 'Не удалось отправить код'));
    } finally {
      setBusy(false);
    }
  };

  const confirm = async () => {
    setBusy(true);
    setError('');
    try {
      await confirmEmail(email, code);
      await reload();
      setSent(false);
      setCode('');
      onSuccess('Email подтверждён');
    } catch (failure) {
      setError(failureText(failure, 'Не удалось подтвердить email'));
    } finally {
      setBusy(false);
    }
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    void (sent ? confirm() : send());
  };

  return (
    <Card title="Email">
      <form className="acs-form" onSubmit={submit}>
        <p className="acs-text">Добавьте email, чтобы входить на новых устройствах и восстанавливать доступ.</p>
        <label className="acs-field">
          Email
          <input
            type="email"
            autoComplete="email"
            required
            value={email}
            disabled={sent || busy}
            onChange={(event) => setEmail(event.target.value)}
          />
        </label>
        {sent && (
          <>
            <label className="acs-field">
              Код из письма
              <input
                inputMode="numeric"
                autoComplete="one-time-code"
                pattern="[0-9]{6}"
                required
                value={code}
                onChange={(event) => setCode(sixDigits(event.target.value))}
              />
            </label>
            <small className="acs-note">{`Код отправлен на ${email}. Проверьте также папку «Спам».`}</small>
          </>
        )}
        <div className="acs-row">
          <button type="submit" className="acs-primary" disabled={busy}>
            {busy ? 'Проверяем...' : sent ? 'Подтвердить email' : 'Отправить код'}
          </button>
          {sent && (
            <button
              type="button"
              onClick={() => {
                setSent(false);
                setCode('');
              }}
            >
              Изменить адрес
            </button>
          )}
        </div>
        <Alert text={error} />
      </form>
      {askProof && !sent && <ProofForm busy={busy} onProof={(proof) => void send(proof)} />}
    </Card>
  );
}

function TwoFactorCard({ success, onSuccess }: { success: string; onSuccess(text: string): void }) {
  const [setup, setSetup] = useState<{ secret: string } | null>(null);
  const [code, setCode] = useState('');
  const [askProof, setAskProof] = useState(false);
  const [busy, setBusy] = useState(false);

  // Failures of both calls are not shown: the card stays as it was. Replacing
  // an enabled secret first asks who is there.
  const start = async (proof?: Reauthentication) => {
    setBusy(true);
    try {
      setSetup(await startTwoFactorSetup(proof));
      setAskProof(false);
      setCode('');
    } catch (failure) {
      if (needsProof(failure)) setAskProof(true);
    } finally {
      setBusy(false);
    }
  };

  const confirm = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    try {
      await confirmTwoFactor(code);
      setSetup(null);
      onSuccess('Двухфакторная защита включена');
    } catch {
      // the setup stays for another try
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card title="Двухфакторная защита">
      <p className="acs-text">Коды генерируются TOTP-приложением и проверяются при входе.</p>
      {setup ? (
        <form className="acs-form" onSubmit={(event) => void confirm(event)}>
          <code className="acs-secret">{setup.secret}</code>
          <input
            aria-label="Код из приложения"
            placeholder="000000"
            inputMode="numeric"
            autoComplete="one-time-code"
            value={code}
            onChange={(event) => setCode(event.target.value)}
          />
          <button type="submit" className="acs-primary" disabled={busy}>
            Подтвердить
          </button>
        </form>
      ) : askProof ? (
        <ProofForm busy={busy} onProof={(proof) => void start(proof)} />
      ) : (
        <button type="button" className="acs-primary" disabled={busy} onClick={() => void start()}>
          Настроить TOTP
        </button>
      )}
      {success && (
        <p className="acs-success" role="status">
          {success}
        </p>
      )}
    </Card>
  );
}

function SessionsCard() {
  const [sessions, setSessions] = useState<AuthSession[]>([]);
  const live = useRef(true);

  const load = useCallback(async () => {
    try {
      const list = await loadSessions();
      if (live.current) setSessions(list);
    } catch {
      // the list stays as it was
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void load();
    return () => {
      live.current = false;
    };
  }, [load]);

  const end = async (id: string) => {
    try {
      await endSession(id);
      await load();
    } catch {
      // the list stays as it was
    }
  };

  return (
    <Card title="Активные сессии">
      <ul className="acs-sessions">
        {sessions.map((session) => (
          <li key={session.id}>
            <div>
              <strong>{sessionDevice(session.userAgent)}</strong>
              <small>{sessionActivity(session.lastSeenAt)}</small>
            </div>
            <button type="button" onClick={() => void end(session.id)}>
              Завершить
            </button>
          </li>
        ))}
      </ul>
    </Card>
  );
}
