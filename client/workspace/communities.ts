// The service's community and channel endpoints the workspace uses, each a
// named function that reads its answer with the workspace's light checks.
import { api } from '../core/api';
import type { Community, CommunityDetail, VoiceOccupantsSnapshot } from '../core/protocol';
import { INVALID_ANSWER, readCommunities, readCommunityDetail, readOccupancy } from './records';

const communityPath = (id: string) => `/communities/${encodeURIComponent(id)}`;

/** A link valid for seven days and 25 uses. */
export const INVITE_TERMS = { expiresInHours: 168, maxUses: 25 } as const;

export async function loadCommunityList(): Promise<Community[]> {
  return readCommunities(await api('/communities'));
}

export async function loadCommunity(id: string): Promise<CommunityDetail> {
  return readCommunityDetail(await api(communityPath(id)));
}

export async function loadVoiceOccupancy(communityId: string): Promise<VoiceOccupantsSnapshot[]> {
  return readOccupancy(await api(`${communityPath(communityId)}/voice-occupants`));
}

export async function deleteChannel(channelId: string): Promise<void> {
  await api(`/channels/${encodeURIComponent(channelId)}`, { method: 'DELETE' });
}

export async function leaveCommunity(communityId: string): Promise<void> {
  await api(`${communityPath(communityId)}/members/me`, { method: 'DELETE' });
}

/** Creates an invite link and gives its address exactly as the service wrote it. */
export async function createInvite(communityId: string): Promise<string> {
  const answer = await api<{ url?: unknown } | null>(`${communityPath(communityId)}/invites`, {
    method: 'POST',
    body: JSON.stringify(INVITE_TERMS),
  });
  if (typeof answer?.url !== 'string') throw new Error(INVALID_ANSWER);
  return answer.url;
}

const rolePath = (communityId: string, roleId: string) => `${communityPath(communityId)}/roles/${encodeURIComponent(roleId)}`;

/** Gives (PUT) or takes (DELETE) a role; the path takes the membership's id. */
export async function setMemberRole(communityId: string, roleId: string, memberId: string, give: boolean): Promise<void> {
  await api(`${rolePath(communityId, roleId)}/members/${encodeURIComponent(memberId)}`, {
    method: give ? 'PUT' : 'DELETE',
  });
}

export type ModerationAction = 'MUTE' | 'UNMUTE' | 'DEAFEN' | 'UNDEAFEN' | 'KICK';

/** Voice moderation and removal; the path takes the person's user id. */
export async function moderateMember(communityId: string, userId: string, action: ModerationAction): Promise<void> {
  await api(`${communityPath(communityId)}/moderate/${encodeURIComponent(userId)}`, {
    method: 'POST',
    body: JSON.stringify({ action }),
  });
}

export interface CommunityProfile {
  name?: string;
  description?: string | null;
  iconAssetId?: string | null;
}

/** Changes the community's profile or picture; answers the new detail. */
export async function updateCommunity(communityId: string, change: CommunityProfile): Promise<CommunityDetail> {
  return readCommunityDetail(await api(communityPath(communityId), { method: 'PATCH', body: JSON.stringify(change) }));
}

export interface RoleFields {
  name: string;
  color: string;
  permissions: number;
}

export async function createRole(communityId: string, role: RoleFields): Promise<void> {
  await api(`${communityPath(communityId)}/roles`, { method: 'POST', body: JSON.stringify(role) });
}

export async function updateRole(communityId: string, roleId: string, role: RoleFields): Promise<void> {
  await api(rolePath(communityId, roleId), { method: 'PATCH', body: JSON.stringify(role) });
}

export async function deleteCommunity(communityId: string): Promise<void> {
  await api(communityPath(communityId), { method: 'DELETE' });
}
