// The owner's community settings in the main stage: profile and picture, new
// roles with their permission grid, the role list with its editor, deletion.
import { useEffect, useId, useState, type FormEvent } from 'react';
import { MAX_UPLOAD_BYTES, PERMISSIONS, permissionNames, type CommunityDetail, type Role } from '../core/protocol';
import { Avatar, IMAGE_MIME_TYPES, uploadFile } from '../messaging';
import { createRole, deleteCommunity, updateCommunity, updateRole } from './communities';
import { swatchStyle } from './MemberMenu';
import { failureText } from './records';
import {
  DEFAULT_ROLE_COLOR,
  DELETE_CONFIRMATION,
  PERMISSION_LABELS,
  deletionConfirmed,
  descriptionToSend,
  rolePosition,
  roleSummary,
  togglePermission,
} from './roleTexts';

export const SETTINGS_FAILED = 'Не удалось выполнить действие';
const MAX_UPLOAD_MIB = Math.round(MAX_UPLOAD_BYTES / (1024 * 1024));

export interface CommunitySettingsProps {
  community: CommunityDetail;
  /** Loads the community detail again; rejects when that fails. */
  refresh(): Promise<void>;
  /** The service answered a new detail after a profile or picture change. */
  onSaved(detail: CommunityDetail): void;
  /** The community is gone. */
  onDeleted(): void;
}

interface RoleDraft {
  name: string;
  color: string;
  permissions: number;
}

export function CommunitySettings({ community, refresh, onSaved, onDeleted }: CommunitySettingsProps) {
  const [name, setName] = useState(community.name);
  const [description, setDescription] = useState(community.description ?? '');
  const [newRole, setNewRole] = useState<RoleDraft>({ name: '', color: DEFAULT_ROLE_COLOR, permissions: 0 });
  const [editing, setEditing] = useState<(RoleDraft & { id: string }) | null>(null);
  const [confirmation, setConfirmation] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [success, setSuccess] = useState('');

  // The profile fields follow the community whenever it, its name or its description changes.
  useEffect(() => {
    setName(community.name);
    setDescription(community.description ?? '');
  }, [community.id, community.name, community.description]);

  /** Runs one action: busy, both lines cleared, the outcome in one of them. */
  const run = async (action: () => Promise<string>) => {
    setBusy(true);
    setError('');
    setSuccess('');
    try {
      setSuccess(await action());
    } catch (failure) {
      setError(failureText(failure, SETTINGS_FAILED));
    } finally {
      setBusy(false);
    }
  };

  const saveProfile = (event: FormEvent) => {
    event.preventDefault();
    void run(async () => {
      onSaved(await updateCommunity(community.id, { name, description: descriptionToSend(description) }));
      return 'Изменения сообщества сохранены';
    });
  };

  const setPicture = (file: File) =>
    void run(async () => {
      const assetId = await uploadFile(file, IMAGE_MIME_TYPES);
      onSaved(await updateCommunity(community.id, { iconAssetId: assetId }));
      return 'Изображение сообщества обновлено';
    });

  const removePicture = () =>
    void run(async () => {
      onSaved(await updateCommunity(community.id, { iconAssetId: null }));
      return 'Изображение сообщества удалено';
    });

  const addRole = (event: FormEvent) => {
    event.preventDefault();
    void run(async () => {
      await createRole(community.id, newRole);
      setNewRole((draft) => ({ ...draft, name: '', permissions: 0 }));
      await refresh();
      return 'Роль создана';
    });
  };

  const saveRole = (event: FormEvent) => {
    event.preventDefault();
    if (!editing) return;
    const { id, ...fields } = editing;
    void run(async () => {
      await updateRole(community.id, id, fields);
      setEditing(null);
      await refresh();
      return 'Роль обновлена';
    });
  };

  const removeCommunity = (event: FormEvent) => {
    event.preventDefault();
    if (!deletionConfirmed(confirmation)) return;
    void run(async () => {
      await deleteCommunity(community.id);
      onDeleted();
      return '';
    });
  };

  const edit = (role: Role) =>
    setEditing({ id: role.id, name: role.name, color: role.color ?? DEFAULT_ROLE_COLOR, permissions: role.permissions });

  return (
    <section className="ws-settings" aria-labelledby="community-settings-title">
      <header className="ws-settings-header">
        <Avatar name={community.name} assetId={community.iconAssetId} size={56} />
        <div>
          <p className="ws-eyebrow">Управление сообществом</p>
          <h1 id="community-settings-title">{community.name}</h1>
        </div>
      </header>
      {error && (
        <p className="ws-settings-error" role="alert">
          {error}
        </p>
      )}
      {success && (
        <p className="ws-settings-success" role="status">
          {success}
        </p>
      )}

      <div className="ws-settings-grid">
        <section className="ws-card" aria-labelledby="community-profile">
          <p className="ws-eyebrow">Профиль</p>
          <h2 id="community-profile">Название и описание</h2>
          <form onSubmit={saveProfile} className="ws-settings-form">
            <label>
              Название
              <input value={name} onChange={(event) => setName(event.target.value)} required minLength={2} maxLength={80} />
            </label>
            <label>
              Описание
              <textarea
                value={description}
                onChange={(event) => setDescription(event.target.value)}
                maxLength={500}
                rows={5}
                placeholder="Расскажите, для кого это пространство"
              />
            </label>
            <button type="submit" className="ws-primary" disabled={busy}>
              Сохранить
            </button>
          </form>
          <div className="ws-settings-picture">
            <label className={`ws-file-button${busy ? ' ws-disabled' : ''}`}>
              Загрузить изображение
              <input
                type="file"
                accept={IMAGE_MIME_TYPES.join(',')}
                disabled={busy}
                onChange={(event) => {
                  const file = event.target.files?.[0];
                  // Emptied at once, so that the same file can be chosen again.
                  event.target.value = '';
                  if (file) setPicture(file);
                }}
              />
            </label>
            {community.iconAssetId && (
              <button type="button" disabled={busy} onClick={removePicture}>
                Удалить
              </button>
            )}
            <small>{`PNG, JPEG или WebP, до ${MAX_UPLOAD_MIB} МиБ`}</small>
          </div>
        </section>

        <section className="ws-card" aria-labelledby="community-new-role">
          <p className="ws-eyebrow">Иерархия</p>
          <h2 id="community-new-role">Новая роль</h2>
          <RoleForm
            draft={newRole}
            onChange={setNewRole}
            onSubmit={addRole}
            submitLabel="Создать роль"
            busy={busy}
          />
        </section>

        <section className="ws-card" aria-labelledby="community-roles">
          <p className="ws-eyebrow">Текущая структура</p>
          <h2 id="community-roles">Роли</h2>
          <ul className="ws-role-list">
            {community.roles.map((role) => (
              <li key={role.id}>
                <span className="ws-swatch" style={swatchStyle(role.color)} aria-hidden="true" />
                <span className="ws-role-name">{role.name}</span>
                <small>{roleSummary(role)}</small>
                <small className="ws-role-position">{rolePosition(role.position)}</small>
                <button
                  type="button"
                  aria-label={`Редактировать роль ${role.name}`}
                  title="Редактировать роль"
                  onClick={() => edit(role)}
                >
                  ✎
                </button>
              </li>
            ))}
          </ul>
          {editing && (
            <div className="ws-role-editor">
              <div className="ws-role-editor-head">
                <h3>
                  Редактирование роли <span>{community.roles.find((role) => role.id === editing.id)?.name}</span>
                </h3>
                <button type="button" onClick={() => setEditing(null)}>
                  Закрыть
                </button>
              </div>
              <RoleForm
                draft={editing}
                onChange={(draft) => setEditing({ ...draft, id: editing.id })}
                onSubmit={saveRole}
                submitLabel="Сохранить роль"
                busy={busy}
              />
            </div>
          )}
        </section>

        <section className="ws-card ws-danger-zone" aria-labelledby="community-delete">
          <p className="ws-eyebrow">Опасная зона</p>
          <h2 id="community-delete">Удалить сообщество</h2>
          <p>Каналы будут архивированы, а все активные приглашения отозваны. Это действие нельзя отменить через интерфейс.</p>
          <form onSubmit={removeCommunity} className="ws-settings-form">
            <label>
              {`Введите ${DELETE_CONFIRMATION}`}
              <input value={confirmation} onChange={(event) => setConfirmation(event.target.value)} autoComplete="off" />
            </label>
            <button type="submit" className="ws-danger" disabled={busy || !deletionConfirmed(confirmation)}>
              Удалить сообщество
            </button>
          </form>
        </section>
      </div>
    </section>
  );
}

function RoleForm(props: {
  draft: RoleDraft;
  onChange(draft: RoleDraft): void;
  onSubmit(event: FormEvent): void;
  submitLabel: string;
  busy: boolean;
}) {
  const { draft, onChange } = props;
  const legendId = useId();
  return (
    <form onSubmit={props.onSubmit} className="ws-settings-form">
      <label>
        Название
        <input
          value={draft.name}
          onChange={(event) => onChange({ ...draft, name: event.target.value })}
          required
          maxLength={64}
        />
      </label>
      <label className="ws-color-field">
        Цвет
        <input type="color" value={draft.color} onChange={(event) => onChange({ ...draft, color: event.target.value })} />
      </label>
      <fieldset className="ws-permission-grid" aria-labelledby={legendId}>
        <legend id={legendId}>Разрешения</legend>
        {permissionNames.map((permission) => (
          <label key={permission}>
            <input
              type="checkbox"
              checked={(draft.permissions & PERMISSIONS[permission]) !== 0}
              onChange={() => onChange({ ...draft, permissions: togglePermission(draft.permissions, permission) })}
            />
            {PERMISSION_LABELS[permission]}
          </label>
        ))}
      </fieldset>
      <button type="submit" className="ws-primary" disabled={props.busy}>
        {props.submitLabel}
      </button>
    </form>
  );
}
