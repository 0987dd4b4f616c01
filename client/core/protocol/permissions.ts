/** The seventeen permissions, in bit order: the permission at index i is bit 1 << i. */
export const permissionNames = [
  'VIEW_CHANNEL',
  'SEND_MESSAGES',
  'MANAGE_MESSAGES',
  'ATTACH_FILES',
  'ADD_REACTIONS',
  'CONNECT_VOICE',
  'SPEAK',
  'SHARE_SCREEN',
  'MUTE_MEMBERS',
  'CREATE_INVITES',
  'MANAGE_CHANNELS',
  'MANAGE_ROLES',
  'KICK_MEMBERS',
  'BAN_MEMBERS',
  'VIEW_AUDIT_LOG',
  'MANAGE_COMMUNITY',
  'ADMINISTRATOR',
] as const;

export type PermissionName = (typeof permissionNames)[number];

export const PERMISSIONS = Object.freeze(
  Object.fromEntries(permissionNames.map((name, index) => [name, 1 << index])) as Record<PermissionName, number>,
);

export const DEFAULT_PERMISSIONS =
  PERMISSIONS.VIEW_CHANNEL |
  PERMISSIONS.SEND_MESSAGES |
  PERMISSIONS.ATTACH_FILES |
  PERMISSIONS.ADD_REACTIONS |
  PERMISSIONS.CONNECT_VOICE |
  PERMISSIONS.SPEAK |
  PERMISSIONS.SHARE_SCREEN |
  PERMISSIONS.CREATE_INVITES;

/** Every permission bit set: the largest valid role permission set. */
export const ALL_PERMISSIONS = (1 << permissionNames.length) - 1;

/**
 * Whether a permission set (a community's `myPermissions`, absent counting as 0)
 * holds a permission. ADMINISTRATOR is not widened: the service reports the set.
 */
export function hasPermission(permissions: number | null | undefined, permission: PermissionName): boolean {
  return ((permissions ?? 0) & PERMISSIONS[permission]) !== 0;
}
