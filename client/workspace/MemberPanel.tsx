// The side panel beside a selected community: its members with presence,
// crown, roles and the button that opens each member's menu.
import type { CSSProperties } from 'react';
import type { CommunityDetail, Presence } from '../core/protocol';
import { Avatar } from '../messaging';
import { useMemberMenu } from './MemberMenu';
import { memberName, pointBelowButton } from './memberRules';

const PRESENCE_LOOK: Record<Presence, string> = {
  ONLINE: 'ws-presence-on',
  IDLE: 'ws-presence-idle',
  DND: 'ws-presence-dnd',
  OFFLINE: 'ws-presence-dnd',
};

function badgeStyle(color: string | null): CSSProperties | undefined {
  return color ? { color, borderColor: color } : undefined;
}

export function MemberPanel({ community }: { community: CommunityDetail }) {
  const { openMemberMenu } = useMemberMenu();
  return (
    <aside className="ws-members" aria-label="Участники">
      <header className="ws-members-header">
        <p className="ws-eyebrow">Присутствуют</p>
        <h2>Участники - {community.members.length}</h2>
      </header>
      <ul className="ws-member-list">
        {community.members.map((member) => {
          const name = member.user.displayName;
          return (
            <li
              key={member.id}
              className="ws-member"
              onContextMenu={(event) => {
                event.preventDefault();
                openMemberMenu(member.userId, { x: event.clientX, y: event.clientY });
              }}
            >
              <span className="ws-avatar-wrap">
                <Avatar name={name} assetId={member.user.avatarAssetId} size={32} />
                <span className={`ws-presence ${PRESENCE_LOOK[member.user.presence] ?? 'ws-presence-dnd'}`} />
              </span>
              <span className="ws-member-text">
                <span className="ws-member-name">
                  {member.userId === community.ownerId && (
                    <span className="ws-crown" role="img" aria-label="Владелец" title="Владелец">
                      ♛
                    </span>
                  )}
                  {memberName(member)}
                </span>
                {member.user.statusText && <small className="ws-member-status">{member.user.statusText}</small>}
                <span className="ws-member-roles">
                  {member.roles
                    .filter((entry) => !entry.role.isDefault)
                    .map(({ role }) => (
                      <span key={role.id} className="ws-role-badge" style={badgeStyle(role.color)}>
                        {role.name}
                      </span>
                    ))}
                </span>
              </span>
              <button
                type="button"
                className="ws-member-more"
                aria-label={`Действия для ${name}`}
                aria-haspopup="dialog"
                onClick={(event) => openMemberMenu(member.userId, pointBelowButton(event.currentTarget.getBoundingClientRect()))}
              >
                •••
              </button>
            </li>
          );
        })}
      </ul>
    </aside>
  );
}
