import { hasPermission, type CommunityDetail } from '../core/protocol';

/** The main stage of a community with no channel selected. */
export function WelcomePanel({ community, onInvite }: { community: CommunityDetail; onInvite(): void }) {
  return (
    <section className="ws-welcome">
      <div className="ws-welcome-mark" aria-hidden="true">
        {Array.from(community.name).slice(0, 2).join("").toUpperCase()}
      </div>
      <p className="ws-eyebrow">Точка сообщества</p>
      <h1>{community.name}</h1>
      <p>{community.description || 'Выберите текстовый канал слева или войдите в голосовую комнату.'}</p>
      {hasPermission(community.myPermissions, 'CREATE_INVITES') && (
        <button type="button" className="ws-primary" onClick={onInvite}>
          Пригласить участников
        </button>
      )}
    </section>
  );
}
