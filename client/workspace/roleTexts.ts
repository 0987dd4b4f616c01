// The texts and small rules of the community settings screen.
import { PERMISSIONS, permissionNames, type PermissionName, type Role } from '../core/protocol';

export const PERMISSION_LABELS: Readonly<Record<PermissionName, string>> = {
  VIEW_CHANNEL: 'Просматривать каналы',
  SEND_MESSAGES: 'Отправлять сообщения',
  MANAGE_MESSAGES: 'Управлять сообщениями',
  ATTACH_FILES: 'Прикреплять файлы',
  ADD_REACTIONS: 'Добавлять реакции',
  CONNECT_VOICE: 'Подключаться к голосу',
  SPEAK: 'Говорить',
  SHARE_SCREEN: 'Показывать экран',
  MUTE_MEMBERS: 'Управлять голосом участников',
  CREATE_INVITES: 'Создавать приглашения',
  MANAGE_CHANNELS: 'Управлять каналами',
  MANAGE_ROLES: 'Управлять ролями',
  KICK_MEMBERS: 'Исключать участников',
  BAN_MEMBERS: 'Блокировать участников',
  VIEW_AUDIT_LOG: 'Смотреть журнал аудита',
  MANAGE_COMMUNITY: 'Управлять сообществом',
  ADMINISTRATOR: 'Администратор',
};

/** The colour a new role starts with, and the one a colourless role is edited from. */
export const DEFAULT_ROLE_COLOR = '#31dfc4';

/** The word the danger zone asks for, exactly. */
export const DELETE_CONFIRMATION = 'ПОДТВЕРДИТЬ';

export function countPermissions(permissions: number): number {
  return permissionNames.filter((name) => (permissions & PERMISSIONS[name]) !== 0).length;
}

/** What the role list says of a role: the default mark, or how many permissions it holds. */
export function roleSummary(role: Pick<Role, 'isDefault' | 'permissions'>): string {
  return role.isDefault ? 'Роль по умолчанию' : `${countPermissions(role.permissions)} разрешений`;
}

/** A role's position as at least two digits. */
export function rolePosition(position: number): string {
  return String(position).padStart(2, '0');
}

/** The description as sent: trimmed, null when nothing is left. */
export function descriptionToSend(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === '' ? null : trimmed;
}

/** Whether the confirmation field allows deleting: the exact word, nothing around it. */
export function deletionConfirmed(text: string): boolean {
  return text === DELETE_CONFIRMATION;
}

/** Ticks or clears one permission's bit. */
export function togglePermission(permissions: number, name: PermissionName): number {
  return permissions ^ PERMISSIONS[name];
}
