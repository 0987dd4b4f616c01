// The community voice preview beside a community in the rail: who is in its
// voice channels and who shares a screen, from its own occupancy request.
import { useEffect, useState } from 'react';
import type { VoiceOccupantsSnapshot } from '../core/protocol';
import { Avatar } from '../messaging/Avatar';
import { loadVoiceOccupancy } from '../workspace/communities';
import { OPEN_STREAM } from './OccupantLines';
import { UNNAMED_OCCUPANT } from './occupants';
import { occupantChannel, previewSummary } from './preview';

export interface VoicePreviewProps {
  community: { id: string; name: string };
  /** The occupancy already held, for the selected community. */
  held: VoiceOccupantsSnapshot[] | null;
  top: number;
  onOpenStream(channelId: string, identity: string): void;
}

export function VoicePreview({ community, held, top, onOpenStream }: VoicePreviewProps) {
  const [occupancy, setOccupancy] = useState<VoiceOccupantsSnapshot[] | null>(held);

  useEffect(() => {
    let live = true;
    loadVoiceOccupancy(community.id)
      .then((answer) => {
        if (live) setOccupancy(answer);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [community.id]);

  const summary = occupancy ? previewSummary(occupancy) : null;
  const name = (displayName: string | undefined) => displayName || UNNAMED_OCCUPANT;
  return (
    <aside className="vc-preview" style={{ top }} aria-label={`Голосовая активность: ${community.name}`}>
      <strong>{community.name}</strong>
      {!summary ? (
        <p className="vc-muted">Обновляем активность...</p>
      ) : summary.occupants.length === 0 ? (
        <p className="vc-muted">Разговорные каналы пусты</p>
      ) : (
        <>
          <p className="vc-preview-title">Сейчас в голосовом чате</p>
          <div className="vc-preview-row">
            {summary.shown.map((occupant) => (
              <span key={occupant.identity} title={name(occupant.displayName)}>
                <Avatar name={name(occupant.displayName)} assetId={occupant.avatarAssetId} size={28} />
              </span>
            ))}
            {summary.more && <span className="vc-preview-more">{summary.more}</span>}
          </div>
          {summary.sharing.length > 0 && (
            <>
              <p className="vc-preview-title">Ведут трансляцию</p>
              <div className="vc-preview-row">
                {summary.sharing.map((occupant) => (
                  <button
                    key={occupant.identity}
                    type="button"
                    className="vc-preview-stream"
                    title={OPEN_STREAM}
                    onClick={() => {
                      const channelId = occupantChannel(occupancy ?? [], occupant.identity);
                      if (channelId) onOpenStream(channelId, occupant.identity);
                    }}
                  >
                    <span aria-hidden="true">
                      <Avatar name={name(occupant.displayName)} assetId={occupant.avatarAssetId} size={28} />
                    </span>
                    <span className="vc-hidden-text">{`${OPEN_STREAM}: ${name(occupant.displayName)}`}</span>
                  </button>
                ))}
              </div>
            </>
          )}
          <p className="vc-muted">В разговорных каналах: {summary.occupants.length}</p>
        </>
      )}
    </aside>
  );
}
