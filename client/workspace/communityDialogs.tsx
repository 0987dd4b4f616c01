// The dialogs of communities and channels: a new community, a new channel,
// renaming a channel, and the invite with its add-by-user-name form.
import { useState, type FormEvent } from 'react';
import { api } from '../core/api';
import type { Channel, ChannelKind, Community } from '../core/protocol';
import { Dialog } from './Dialog';
import { failureText } from './records';

const post = (body: unknown): RequestInit => ({ method: 'POST', body: JSON.stringify(body) });
const encode = encodeURIComponent;

/** Community and channel names: the bounds the service also applies. */
const NAME_LIMITS = { minLength: 2, maxLength: 80 } as const;

/**
 * The one request of a dialog form, one at a time. A failure goes to `onError`
 * and lets the user try again; after a success the form stays busy, since the
 * dialog is about to close.
 */
function useDialogRequest(onError: (error: unknown) => void) {
  const [busy, setBusy] = useState(false);
  const run = async (event: FormEvent, request: () => Promise<unknown>): Promise<boolean> => {
    event.preventDefault();
    if (busy) return false;
    setBusy(true);
    try {
      await request();
      return true;
    } catch (error) {
      onError(error);
      setBusy(false);
      return false;
    }
  };
  return { busy, run };
}

function NameField({
  label,
  value,
  onChange,
  minLength,
  maxLength,
}: {
  label: string;
  value: string;
  onChange(value: string): void;
  minLength?: number;
  maxLength?: number;
}) {
  return (
    <label>
      {label}
      <input
        value={value}
        onChange={(event) => onChange(event.target.value)}
        required
        minLength={minLength}
        maxLength={maxLength}
        autoFocus
      />
    </label>
  );
}

function FormActions({ submitLabel, busy, onClose }: { submitLabel: string; busy: boolean; onClose(): void }) {
  return (
    <div className="ws-dialog-actions">
      <button type="submit" className="ws-primary" disabled={busy}>
        {submitLabel}
      </button>
      <button type="button" onClick={onClose}>
        Отмена
      </button>
    </div>
  );
}

export function NewCommunityDialog({
  onClose,
  onCreated,
  onError,
}: {
  onClose(): void;
  onCreated(id: string): void;
  onError(error: unknown): void;
}) {
  const [name, setName] = useState('');
  const { busy, run } = useDialogRequest(onError);

  const submit = (event: FormEvent) =>
    run(event, async () => {
      const created = await api<Partial<Community>>('/communities', post({ name }));
      if (!created || typeof created.id !== 'string') throw new Error('Некорректный ответ сервера');
      onCreated(created.id);
    });

  return (
    <Dialog eyebrow="Новая точка" title="Новое сообщество" onBackdrop={onClose}>
      <form onSubmit={submit} className="ws-form">
        <NameField label="Название" value={name} onChange={setName} {...NAME_LIMITS} />
        <FormActions submitLabel="Создать" busy={busy} onClose={onClose} />
      </form>
    </Dialog>
  );
}

export function NewChannelDialog({
  communityId,
  onClose,
  onCreated,
  onError,
}: {
  communityId: string;
  onClose(): void;
  /** Reloads the community; the dialog closes when it has answered. */
  onCreated(): Promise<void>;
  onError(error: unknown): void;
}) {
  const [name, setName] = useState('');
  const [kind, setKind] = useState<Extract<ChannelKind, 'TEXT' | 'VOICE'>>('TEXT');
  const { busy, run } = useDialogRequest(onError);

  const submit = async (event: FormEvent) => {
    const created = await run(event, () =>
      api(`/communities/${encode(communityId)}/channels`, post({ name, kind, isPrivate: false })),
    );
    if (!created) return;
    await onCreated();
    onClose();
  };

  return (
    <Dialog eyebrow="Новая линия" title="Создать канал">
      <form onSubmit={submit} className="ws-form">
        <NameField label="Название" value={name} onChange={setName} />
        <div className="ws-choice" role="radiogroup" aria-label="Тип канала">
          {(
            [
              ['TEXT', 'Текст'],
              ['VOICE', 'Голос'],
            ] as const
          ).map(([value, label]) => (
            <label key={value} className={kind === value ? 'ws-choice-on' : undefined}>
              <input type="radio" name="kind" checked={kind === value} onChange={() => setKind(value)} />
              {label}
            </label>
          ))}
        </div>
        <FormActions submitLabel="Создать канал" busy={busy} onClose={onClose} />
      </form>
    </Dialog>
  );
}

export function RenameChannelDialog({
  channel,
  onClose,
  onRenamed,
  onError,
}: {
  channel: Channel;
  onClose(): void;
  onRenamed(): Promise<void>;
  onError(error: unknown): void;
}) {
  const [name, setName] = useState(channel.name);
  const { busy, run } = useDialogRequest(onError);

  const submit = async (event: FormEvent) => {
    const renamed = await run(event, () =>
      api(`/channels/${encode(channel.id)}`, { method: 'PATCH', body: JSON.stringify({ name }) }),
    );
    if (!renamed) return;
    await onRenamed();
    onClose();
  };

  return (
    <Dialog eyebrow="Новая точка" title="Переименовать канал" onBackdrop={onClose}>
      <form onSubmit={submit} className="ws-form">
        <NameField label="Новое название" value={name} onChange={setName} {...NAME_LIMITS} />
        <FormActions submitLabel="Сохранить" busy={busy} onClose={onClose} />
      </form>
    </Dialog>
  );
}

export function InviteDialog({
  communityId,
  url,
  onClose,
  reloadCommunity,
}: {
  communityId: string;
  url: string;
  onClose(): void;
  /** Reloads the selected community; rejects when that fails. */
  reloadCommunity(): Promise<void>;
}) {
  const [username, setUsername] = useState('');
  const [adding, setAdding] = useState(false);
  const [error, setError] = useState('');
  const [success, setSuccess] = useState('');

  const add = async (event: FormEvent) => {
    event.preventDefault();
    if (adding) return;
    setError('');
    setSuccess('');
    setAdding(true);
    try {
      const answer = await api<{ user?: { displayName?: unknown } }>(
        `/communities/${encode(communityId)}/members/by-username`,
        post({ username }),
      );
      await reloadCommunity();
      setUsername('');
      const displayName = typeof answer?.user?.displayName === 'string' ? answer.user.displayName : username;
      setSuccess(`${displayName} добавлен`);
    } catch (failure) {
      setError(failureText(failure, 'Не удалось добавить участника'));
    } finally {
      setAdding(false);
    }
  };

  return (
    <Dialog eyebrow="Приглашение готово" title="Добавьте участников" onBackdrop={onClose}>
      <label className="ws-field">
        Ссылка-приглашение
        <input readOnly value={url} onFocus={(event) => event.currentTarget.select()} />
      </label>
      <button type="button" onClick={() => void navigator.clipboard?.writeText(url).catch(() => {})}>
        Скопировать ссылку
      </button>
      <div className="ws-divider-words">или точный username</div>
      <form onSubmit={add} className="ws-form">
        <label>
          Username
          <input
            value={username}
            onChange={(event) => setUsername(event.target.value)}
            placeholder="@username"
            required
            minLength={3}
            maxLength={33}
          />
        </label>
        <button type="submit" className="ws-primary" disabled={adding}>
          {adding ? 'Добавляем...' : 'Добавить напрямую'}
        </button>
      </form>
      {error && (
        <p className="ws-error-line" role="alert">
          {error}
        </p>
      )}
      {success && (
        <p className="ws-success-line" role="status">
          {success}
        </p>
      )}
      <div className="ws-dialog-actions">
        <button type="button" onClick={onClose}>
          Закрыть
        </button>
      </div>
    </Dialog>
  );
}
