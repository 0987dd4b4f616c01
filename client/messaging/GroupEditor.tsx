import { useState } from 'react';
import type { Conversation } from '../core/protocol';
import { Avatar } from './Avatar';
import { updateConversation } from './conversations';
import { Dialog } from './Dialog';
import { IMAGE_MIME_TYPES, uploadFile } from './uploads';

const errorText = (error: unknown, fallback: string) =>
  error instanceof Error && error.message ? error.message : fallback;

export const GROUP_NAME_MAX = 80;

/** Renames a group and changes its picture. Failures go to the chat pane's error line. */
export function GroupEditor({
  conversationId,
  title,
  iconAssetId,
  onClose,
  onChanged,
  onError,
}: {
  conversationId: string;
  title: string;
  iconAssetId: string | null;
  onClose: () => void;
  onChanged: (conversation: Conversation) => void;
  onError: (message: string) => void;
}) {
  const [name, setName] = useState(title.slice(0, GROUP_NAME_MAX));
  const [uploading, setUploading] = useState(false);
  const [saving, setSaving] = useState(false);

  const changePicture = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    setUploading(true);
    try {
      const assetId = await uploadFile(file, IMAGE_MIME_TYPES);
      onChanged(await updateConversation(conversationId, { iconAssetId: assetId }));
    } catch (failure) {
      onError(errorText(failure, 'Не удалось загрузить фотографию группы'));
    } finally {
      setUploading(false);
    }
  };

  const save = async () => {
    setSaving(true);
    try {
      const conversation = await updateConversation(conversationId, { name });
      onChanged(conversation);
      onClose();
    } catch (failure) {
      onError(errorText(failure, 'Не удалось переименовать группу'));
      setSaving(false);
    }
  };

  const valid = name.length >= 1 && name.length <= GROUP_NAME_MAX;
  return (
    <Dialog label="Название группы" onBackdrop={onClose}>
      <small className="ostrel-dialog-kicker">Групповая беседа</small>
      <h2>Название группы</h2>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          if (valid && !saving) void save();
        }}
      >
        <label className={uploading ? 'ostrel-picture-control disabled' : 'ostrel-picture-control'}>
          <Avatar name={title} assetId={iconAssetId} size={56} />
          <span>{uploading ? 'Загрузка...' : 'Изменить фотографию'}</span>
          <input
            type="file"
            accept="image/jpeg,image/png,image/webp"
            disabled={uploading}
            onChange={(event) => void changePicture(event.currentTarget)}
          />
        </label>
        <input
          autoFocus
          aria-label="Название группы"
          value={name}
          minLength={1}
          maxLength={GROUP_NAME_MAX}
          required
          onChange={(event) => setName(event.target.value)}
        />
        <div className="ostrel-dialog-actions">
          <button type="button" onClick={onClose}>
            Отмена
          </button>
          <button type="submit" disabled={!valid || saving}>
            Сохранить
          </button>
        </div>
      </form>
    </Dialog>
  );
}
