// Which actions the member menu offers, from the community detail alone. The
// service decides again on every request; these rules only keep the interface
// from offering what it would refuse.
import { hasPermission, type CommunityDetail, type CommunityMember, type Role } from '../core/protocol';
import type { MenuPoint } from './channelTree';

/** The largest position among the member's roles; 0 when that is smaller or there are none. */
export function memberRank(member: CommunityMember | undefined): number {
  if (!member) return 0;
  return member.roles.reduce((rank, entry) => Math.max(rank, entry.role.position), 0);
}

export interface OfferedActions {
  /** "Общение": direct message and friend request. */
  talk: boolean;
  /** The section "Роли" is shown: there is at least one role to tick. */
  roles: boolean;
  /** The roles the checkboxes offer, in the community's role order. */
  assignableRoles: Role[];
  /** "Голос": mute and deafen. */
  voice: boolean;
  /** "Исключить из сообщества". */
  kick: boolean;
  /** "Нет доступных действий". */
  nothing: boolean;
}

/** The actions the member menu offers the signed-in user for one member of the community. */
export function offeredActions(community: CommunityDetail, userId: string, target: CommunityMember): OfferedActions {
  const owner = community.ownerId === userId;
  const self = target.userId === userId;
  const ownRank = memberRank(community.members.find((member) => member.userId === userId));
  const canAct = owner || (target.userId !== community.ownerId && ownRank > memberRank(target));
  const mayManageRoles = canAct && hasPermission(community.myPermissions, 'MANAGE_ROLES');
  const assignableRoles = mayManageRoles
    ? community.roles.filter((role) => !role.isDefault && (owner || role.position < ownRank))
    : [];
  return {
    talk: !self,
    roles: assignableRoles.length > 0,
    assignableRoles,
    voice: !self && canAct && hasPermission(community.myPermissions, 'MUTE_MEMBERS'),
    kick: !self && canAct && hasPermission(community.myPermissions, 'KICK_MEMBERS'),
    // One's own row with the right to manage roles but nothing to tick shows the heading alone.
    nothing: self && !mayManageRoles,
  };
}

/** The member menu's size, kept inside the window. */
export const MEMBER_MENU_ROOM = { across: 286, down: 410 } as const;
/** The margin kept to the window's left and top edges. */
export const MEMBER_MENU_MARGIN = 8;

/** The member menu's top-left corner for a wanted point, kept inside the window. */
export function clampMemberMenu(point: MenuPoint, window: { width: number; height: number }): MenuPoint {
  const clamp = (value: number, most: number) => Math.max(MEMBER_MENU_MARGIN, Math.min(value, most));
  return {
    x: clamp(point.x, window.width - MEMBER_MENU_ROOM.across),
    y: clamp(point.y, window.height - MEMBER_MENU_ROOM.down),
  };
}

/** Where the menu opened by a row's "•••" button starts: 270 px left of its right edge, 5 px below it. */
export function pointBelowButton(rect: { right: number; bottom: number }): MenuPoint {
  return { x: rect.right - 270, y: rect.bottom + 5 };
}

/** The name a member is shown by: the nickname when set, else the display name. */
export function memberName(member: CommunityMember): string {
  return member.nickname || member.user.displayName;
}
