import { describe, expect, it } from 'vitest';
import { PERMISSIONS, type CommunityMember, type Role } from '../core/protocol';
import { clampMemberMenu, memberRank, offeredActions, pointBelowButton } from './memberRules';
import { community, person, uuid } from './testing/fixtures';

const role = (n: number, position: number, extra: Partial<Role> = {}): Role => ({
  id: uuid(300 + n),
  name: `Роль ${n}`,
  color: null,
  position,
  permissions: 0,
  isDefault: false,
  ...extra,
});

const EVERYONE = role(0, 0, { name: 'everyone', isDefault: true });
const LOW = role(1, 1);
const MID = role(2, 2);
const HIGH = role(3, 3);

function member(n: number, roles: Role[]): CommunityMember {
  return {
    id: uuid(400 + n),
    userId: uuid(n),
    user: person(n, `Участник ${n}`),
    nickname: null,
    roles: [EVERYONE, ...roles].map((entry) => ({ role: entry })),
    voiceMuted: false,
    voiceDeafened: false,
  };
}

const ME = 1;
const OWNER = 9;
const ALL = PERMISSIONS.MANAGE_ROLES | PERMISSIONS.MUTE_MEMBERS | PERMISSIONS.KICK_MEMBERS;

/** The menu of user 1 (holding `mine`, with `bits`) for `target`, in a community owned by `owner`. */
function offered(mine: Role[], bits: number, target: CommunityMember | 'self', owner = OWNER, roles = [EVERYONE, LOW, MID, HIGH]) {
  const me = member(ME, mine);
  const members = [me, member(OWNER, []), ...(target === 'self' ? [] : [target])];
  const detail = community(1, 'Тест', { ownerId: uuid(owner), myPermissions: bits, members, roles });
  const result = offeredActions(detail, uuid(ME), target === 'self' ? me : target);
  return {
    ...result,
    assignableRoles: result.assignableRoles.map((entry) => entry.name),
  };
}

describe('offered member actions', () => {
  type Case = [string, ReturnType<typeof offered>, Partial<ReturnType<typeof offered>>];
  const cases: Case[] = [
    [
      'owner on a member of any rank: everything, every non-default role',
      offered([], ALL, member(2, [HIGH]), ME),
      { talk: true, roles: true, assignableRoles: ['Роль 1', 'Роль 2', 'Роль 3'], voice: true, kick: true, nothing: false },
    ],
    [
      'owner without bits: talk only',
      offered([], 0, member(2, []), ME),
      { talk: true, roles: false, voice: false, kick: false, nothing: false },
    ],
    [
      'higher rank with every bit: roles below own rank only',
      offered([HIGH], ALL, member(2, [LOW]), OWNER),
      { talk: true, roles: true, assignableRoles: ['Роль 1', 'Роль 2'], voice: true, kick: true },
    ],
    [
      'higher rank without MANAGE_ROLES',
      offered([HIGH], PERMISSIONS.MUTE_MEMBERS | PERMISSIONS.KICK_MEMBERS, member(2, [LOW]), OWNER),
      { roles: false, assignableRoles: [], voice: true, kick: true },
    ],
    [
      'higher rank without MUTE_MEMBERS',
      offered([HIGH], PERMISSIONS.MANAGE_ROLES | PERMISSIONS.KICK_MEMBERS, member(2, [LOW]), OWNER),
      { roles: true, voice: false, kick: true },
    ],
    [
      'higher rank without KICK_MEMBERS',
      offered([HIGH], PERMISSIONS.MANAGE_ROLES | PERMISSIONS.MUTE_MEMBERS, member(2, [LOW]), OWNER),
      { roles: true, voice: true, kick: false },
    ],
    [
      'higher rank whose only lower role is the default one: no roles section',
      offered([LOW], ALL, member(2, []), OWNER),
      { roles: false, assignableRoles: [], voice: true, kick: true },
    ],
    [
      'equal rank: talk only',
      offered([MID], ALL, member(2, [MID]), OWNER),
      { talk: true, roles: false, voice: false, kick: false, nothing: false },
    ],
    [
      'lower rank than the target: talk only',
      offered([LOW], ALL, member(2, [HIGH]), OWNER),
      { talk: true, roles: false, voice: false, kick: false },
    ],
    [
      'anyone on the owner: talk only',
      offered([HIGH], ALL, member(OWNER, []), OWNER),
      { talk: true, roles: false, voice: false, kick: false },
    ],
    [
      'own row of a non-owner, whatever the bits',
      offered([HIGH], ALL, 'self', OWNER),
      { talk: false, roles: false, voice: false, kick: false, nothing: true },
    ],
    [
      'own row of the owner with MANAGE_ROLES: the roles',
      offered([], ALL, 'self', ME),
      { talk: false, roles: true, assignableRoles: ['Роль 1', 'Роль 2', 'Роль 3'], voice: false, kick: false, nothing: false },
    ],
    [
      'own row of the owner with MANAGE_ROLES and no non-default role: the heading alone',
      offered([], ALL, 'self', ME, [EVERYONE]),
      { talk: false, roles: false, voice: false, kick: false, nothing: false },
    ],
    [
      'own row of the owner without MANAGE_ROLES',
      offered([], PERMISSIONS.KICK_MEMBERS, 'self', ME),
      { talk: false, roles: false, nothing: true },
    ],
  ];
  it.each(cases)('%s', (_name, actual, expected) => {
    expect(actual).toMatchObject(expected);
  });

  it('reads ADMINISTRATOR as nothing more than its own bit', () => {
    expect(offered([HIGH], PERMISSIONS.ADMINISTRATOR, member(2, []), OWNER)).toMatchObject({
      roles: false,
      voice: false,
      kick: false,
    });
  });

  it('ranks a member by the largest position, never below 0', () => {
    expect(memberRank(member(2, [LOW, HIGH, MID]))).toBe(3);
    expect(memberRank(member(2, [role(5, -4)]))).toBe(0);
    expect(memberRank(undefined)).toBe(0);
  });
});

describe('member menu position', () => {
  const WINDOW = { width: 1000, height: 700 };
  it.each([
    ['inside: unchanged', { x: 300, y: 200 }, { x: 300, y: 200 }],
    ['past the left edge', { x: -50, y: 200 }, { x: 8, y: 200 }],
    ['past the top edge', { x: 300, y: 3 }, { x: 300, y: 8 }],
    ['past the right edge', { x: 900, y: 200 }, { x: 714, y: 200 }],
    ['past the bottom edge', { x: 300, y: 650 }, { x: 300, y: 290 }],
    ['a window smaller than the menu: the left and top margins win', { x: 50, y: 50 }, { x: 8, y: 8 }],
  ])('%s', (_name, point, expected) => {
    const tiny = _name.startsWith('a window smaller');
    expect(clampMemberMenu(point, tiny ? { width: 200, height: 300 } : WINDOW)).toEqual(expected);
  });

  it('opens the "•••" menu 270 px left of the button\'s right edge, 5 px below it', () => {
    expect(pointBelowButton({ right: 900, bottom: 120 })).toEqual({ x: 630, y: 125 });
  });
});
