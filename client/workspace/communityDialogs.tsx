// The dialogs of communities and channels: a new community, a new channel,
// renaming a channel, and the invite with its add-by-user-name form.
import { useState, type FormEvent } from 'react';
import { api } from '../core/api';
import type { Channel, ChannelKind, Community } from '../core/protocol';
import { Dialog } from './Dialog';
import { failureText } from './records';

const post = (body: unknown): RequestInit => ({ method: 'POST', body: JSON.stringify(body) });
const encode = encodeURIComponent;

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
  const [busy, setBusy] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    try {
      const created = await api<Partial<Community>>('/communities', post({ name }));
      if (!created || typeof created.id !== 'string') throw new Error('Некорректный ответ сервера');
      onCreated(created.id);
    } catch (error) {
      onError(error);
      setBusy(false);
    }
  };

  return (
    <Dialog eyebrow="Новая точка" title="Новое сообщество" onBackdrop={onClose}>
      <form onSubmit={submit} className="ws-form">
        <label>
          Название
          <input
            value={name}
            onChange={(event) => setName(event.target.value)}
            required
            minLength={2}
            maxLength={80}
            autoFocus
          />
        </label>
        <div className="ws-dialog-actions">
          <button type="submit" className="ws-primary" disabled={busy}>
            Создать
          </button>
          <button type="button" onClick={onClose}>
            Отмена
          </button>
        </div>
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
  const [busy, setBusy] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    try {
      await api(`/communities/${encode(communityId)}/channels`, post({ name, kind, isPrivate: false }));
    } catch (error) {
      onError(error);
      setBusy(false);
      return;
    }
    await onCreated();
    onClose();
  };

  return (
    <Dialog eyebrow="Новая линия" title="Создать канал">
      <form onSubmit={submit} className="ws-form">
        <label>
          Название
          <input value={name} onChange={(event) => setName(event.target.value)} required autoFocus />
        </label>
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
        <div className="ws-dialog-actions">
          <button type="submit" className="ws-primary" disabled={busy}>
            Создать канал
          </button>
          <button type="button" onClick={onClose}>
            Отмена
          </button>
        </div>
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
  const [busy, setBusy] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    try {
      await api(`/channels/${encode(channel.id)}`, { method: 'PATCH', body: JSON.stringify({ name }) });
    } catch (error) {
      onError(error);
      setBusy(false);
      return;
    }
    await onRenamed();
    onClose();
  };

  return (
    <Dialog eyebrow="Новая точка" title="Переименовать канал" onBackdrop={onClose}>
      <form onSubmit={submit} className="ws-form">
        <label>
          Новое название
          <input
            value={name}
            onChange={(event) => setName(event.target.value)}
            required
            minLength={2}
            maxLength={80}
            autoFocus
          />
        </label>
        <div className="ws-dialog-actions">
          <button type="submit" className="ws-primary" disabled={busy}>
            Сохранить
          </button>
          <button type="button" onClick={onClose}>
            Отмена
          </button>
        </div>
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
