import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { currentGateway, type GatewayConnection } from '../core/gateway';
import { hasQueuedIn, prependToDraft, queueMessage, readDraft, saveDraft } from '../core/offline';
import { MAX_UPLOAD_BYTES, type Message } from '../core/protocol';
import * as outbox from './outbox';
import { isRefusal, makePendingEntry, newClientId, postMessage } from './sending';
import type { TimelineEntry } from './timeline';
import { ATTACHMENT_MIME_TYPES, IMAGE_MIME_TYPES, uploadFile } from './uploads';

export const TYPING_IDLE_MS = 2500;
export const ATTACHMENTS_NOT_QUEUED =
  'Вложения нельзя поставить в офлайн-очередь. Повторите отправку после восстановления связи.';
export const UPLOAD_FAILED = 'Файл не загружен';
/** The send failed and the device could not keep the message for later either. */
export const NOT_QUEUED =
  'Нет связи, и сообщение не удалось сохранить на устройстве. Текст возвращён в поле ввода.';
/** A queued message of another channel was refused; its text went back to that channel's draft. */
export const refusedElsewhere = (reason: string) =>
  `Сообщение не принято: ${reason}. Текст возвращён в черновик его канала.`;

export interface StagedAttachment {
  assetId: string;
  fileName: string;
}

/** What the composer does to the timeline of its pane. */
export interface ComposerTimeline {
  appendPending(entry: TimelineEntry): void;
  /** The answer to a send confirms its pending entry. */
  replace(message: Message): void;
  /** A pending entry goes: its message was not sent and its text is back in a composer. */
  remove(channelId: string, clientId: string): void;
  /** The message waits in the outbox now. */
  queued(entry: TimelineEntry): void;
}

export interface ComposerProps {
  channelId: string;
  title: string;
  isConversation: boolean;
  /** The current connection, if any; the composer never opens one. */
  gateway: () => GatewayConnection | undefined;
  timeline: ComposerTimeline;
  error: string | null;
  setError: (error: string | null) => void;
}

/** A file from the clipboard has no name; it gets one from the time and its type. */
export function nameClipboardFile(file: File, now = Date.now()): File {
  if (file.name) return file;
  const extension = file.type === 'image/jpeg' ? 'jpg' : file.type === 'image/webp' ? 'webp' : 'png';
  return new File([file], `clipboard-${now}.${extension}`, { type: file.type, lastModified: file.lastModified });
}

const errorText = (error: unknown, fallback: string) =>
  error instanceof Error && error.message ? error.message : fallback;

export function Composer({ channelId, title, isConversation, gateway, timeline, error, setError }: ComposerProps) {
  const [text, setText] = useState('');
  // Staged files belong to the channel they were uploaded for, so they never go
  // out with a message in another channel.
  const [trays, setTrays] = useState<ReadonlyMap<string, StagedAttachment[]>>(new Map());
  const [uploading, setUploading] = useState(false);
  const idleTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const typedSinceOpen = useRef(false);
  const channelRef = useRef(channelId);
  channelRef.current = channelId;
  const textRef = useRef(text);
  textRef.current = text;
  const tray = trays.get(channelId) ?? [];

  // The channel's draft replaces the text on opening, unless the user already typed.
  const draftShown = useRef(false);
  useEffect(() => {
    let current = true;
    typedSinceOpen.current = false;
    draftShown.current = false;
    setText('');
    readDraft(channelId)
      .then(
        (draft) => {
          if (current && !typedSinceOpen.current) setText(draft);
        },
        () => undefined,
      )
      .finally(() => {
        if (current) draftShown.current = true;
      });
    return () => {
      current = false;
    };
  }, [channelId]);

  // A pane that goes away announces the end of typing at once instead of later.
  const typingIn = useRef<string | null>(null);
  useEffect(
    () => () => {
      if (idleTimer.current === undefined || typingIn.current === null) return;
      clearTimeout(idleTimer.current);
      idleTimer.current = undefined;
      gateway()?.emit('typing:set', { channelId: typingIn.current, active: false });
    },
    [gateway],
  );

  const updateTray = (channel: string, change: (tray: StagedAttachment[]) => StagedAttachment[]) =>
    setTrays((previous) => {
      const next = new Map(previous);
      const updated = change(previous.get(channel) ?? []);
      if (updated.length === 0) next.delete(channel);
      else next.set(channel, updated);
      return next;
    });

  const changeText = (value: string) => {
    typedSinceOpen.current = true;
    setText(value);
    void saveDraft(channelId, value).catch(() => undefined);
    gateway()?.emit('typing:set', { channelId, active: value !== '' });
    clearTimeout(idleTimer.current);
    const typedIn = channelId;
    typingIn.current = typedIn;
    idleTimer.current = setTimeout(() => {
      idleTimer.current = undefined;
      gateway()?.emit('typing:set', { channelId: typedIn, active: false });
    }, TYPING_IDLE_MS);
  };

  // A text that was not sent goes back into the composer, before anything typed since.
  const giveBack = (channel: string, content: string) => {
    if (content === '') return;
    const intoComposer = () => {
      const current = textRef.current;
      const restored = current === '' ? content : `${content}\n${current}`;
      typedSinceOpen.current = true;
      setText(restored);
      void saveDraft(channel, restored).catch(() => undefined);
    };
    if (channelRef.current === channel && (draftShown.current || typedSinceOpen.current)) {
      intoComposer();
      return;
    }
    // The pane has moved on, or the draft is still being read: the text goes
    // into that channel's draft, and is shown from there if still open.
    void prependToDraft(channel, content).then(
      (draft) => {
        if (channelRef.current === channel && !typedSinceOpen.current) setText(draft);
      },
      () => {
        // No draft can hold it: the composer must, while its channel is shown.
        if (channelRef.current === channel) intoComposer();
      },
    );
  };

  // A queued message the service refused later comes back the same way.
  const refusalRef = useRef<(refusal: outbox.Refusal) => boolean>(() => false);
  refusalRef.current = ({ entry, error: reason }) => {
    timeline.remove(entry.channelId, entry.clientId);
    giveBack(entry.channelId, entry.content);
    const text = errorText(reason, 'Сообщение не принято');
    setError(entry.channelId === channelRef.current ? text : refusedElsewhere(text));
    return true;
  };
  useEffect(() => {
    const onRefused = (refusal: outbox.Refusal) => refusalRef.current(refusal);
    outbox.on('refused', onRefused);
    return () => outbox.off('refused', onRefused);
  }, []);

  const send = async () => {
    const channel = channelId;
    const content = text.trim();
    const staged = tray;
    if (content === '' && staged.length === 0) return;
    const clientId = newClientId();
    const pending = makePendingEntry(channel, clientId, content);
    timeline.appendPending(pending);
    typedSinceOpen.current = true;
    setText('');
    void saveDraft(channel, '').catch(() => undefined);

    // The channel's turn covers the post and, when it fails, the queueing, so
    // the next message sees this one in the outbox and waits behind it.
    type Outcome = { sent: Message } | { refused: unknown } | { notKept: true } | { queued: 'failed' | 'behind' };
    const outcome = await outbox.inChannelTurn(channel, async (): Promise<Outcome> => {
      const behind = staged.length === 0 && (await hasQueuedIn(channel).catch(() => false));
      if (!behind) {
        try {
          return {
            sent: await postMessage(
              channel,
              clientId,
              content,
              staged.map((attachment) => attachment.assetId),
            ),
          };
        } catch (failure) {
          if (isRefusal(failure) || staged.length > 0) return { refused: failure };
        }
      }
      try {
        await queueMessage({ channelId: channel, clientId, content, createdAt: pending.createdAt });
      } catch {
        return { notKept: true };
      }
      return { queued: behind ? 'behind' : 'failed' };
    });

    if ('sent' in outcome) {
      timeline.replace(outcome.sent);
      const sent = new Set(staged.map((attachment) => attachment.assetId));
      updateTray(channel, (current) => current.filter((attachment) => !sent.has(attachment.assetId)));
    } else if ('refused' in outcome) {
      timeline.remove(channel, clientId);
      giveBack(channel, content);
      setError(isRefusal(outcome.refused) ? errorText(outcome.refused, ATTACHMENTS_NOT_QUEUED) : ATTACHMENTS_NOT_QUEUED);
    } else if ('notKept' in outcome) {
      // Nothing keeps the message: it must not look as if it waits to be sent.
      timeline.remove(channel, clientId);
      giveBack(channel, content);
      setError(NOT_QUEUED);
    } else {
      timeline.queued(pending);
      // Queued only to keep its place: while connected it goes out right behind the others.
      if (outcome.queued === 'behind' && currentGateway()?.connected) void outbox.flush();
    }
  };

  const attach = async (files: readonly File[]) => {
    if (files.length === 0) return;
    const channelOfBatch = channelId;
    setUploading(true);
    setError(null);
    try {
      const staged: StagedAttachment[] = [];
      const now = Date.now();
      for (const file of files) {
        const named = nameClipboardFile(file, now);
        const assetId = await uploadFile(named, ATTACHMENT_MIME_TYPES);
        staged.push({ assetId, fileName: named.name });
      }
      updateTray(channelOfBatch, (current) => [...current, ...staged]);
    } catch (failure) {
      setError(errorText(failure, UPLOAD_FAILED));
    } finally {
      setUploading(false);
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== 'Enter' || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    void send();
  };

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const data = event.clipboardData;
    if (!data) return;
    const pictures = [...(data.files ?? [])].filter((file) => (IMAGE_MIME_TYPES as readonly string[]).includes(file.type));
    if (pictures.length === 0) return;
    event.preventDefault();
    const plain = data.getData('text/plain');
    if (plain) {
      const area = event.currentTarget;
      const start = area.selectionStart ?? text.length;
      const end = area.selectionEnd ?? start;
      changeText(text.slice(0, start) + plain + text.slice(end));
    }
    void attach(pictures);
  };

  const placeholder = `Сообщение в ${isConversation ? title : `#${title}`}`;
  return (
    <div className="ostrel-composer">
      {error !== null && (
        <div className="ostrel-composer-error" role="alert">
          <span>{error}</span>
          <button type="button" onClick={() => setError(null)}>
            Закрыть
          </button>
        </div>
      )}
      {tray.length > 0 && (
        <ul className="ostrel-tray" aria-label="Вложения">
          {tray.map((attachment) => (
            <li key={attachment.assetId}>
              <span>{attachment.fileName}</span>
              <button
                type="button"
                onClick={() =>
                  updateTray(channelId, (current) => current.filter((staged) => staged.assetId !== attachment.assetId))
                }
              >
                Удалить
              </button>
            </li>
          ))}
        </ul>
      )}
      <form className="ostrel-composer-form" onSubmit={(event) => event.preventDefault()}>
        <small className="ostrel-composer-limit">Изображения, видео и файлы до {MAX_UPLOAD_BYTES / 1024 / 1024} МиБ</small>
        <label className={uploading ? 'ostrel-attach disabled' : 'ostrel-attach'}>
          <span aria-hidden="true">{uploading ? '...' : '+'}</span>
          <input
            type="file"
            multiple
            accept={ATTACHMENT_MIME_TYPES.join(',')}
            disabled={uploading}
            aria-label="Прикрепить файлы"
            onChange={(event) => {
              const files = [...(event.currentTarget.files ?? [])];
              event.currentTarget.value = '';
              void attach(files);
            }}
          />
        </label>
        <textarea
          rows={1}
          value={text}
          placeholder={placeholder}
          aria-label="Текст сообщения"
          onChange={(event) => changeText(event.target.value)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
        />
      </form>
    </div>
  );
}
