// The lines under a voice channel: who is in it, their microphone, sound and
// sharing marks, and who speaks now.
import type { MouseEvent } from 'react';
import type { User, VoiceOccupant } from '../core/protocol';
import { Avatar } from '../messaging/Avatar';
import { HeadphonesMark, MicrophoneMark } from './icons';
import { occupantLine, withOwnOccupant, type ParticipantVoiceStates } from './occupants';

export const LIVE_BADGE = 'В ЭФИРЕ';
export const OPEN_STREAM = 'Открыть трансляцию';

export interface OccupantLinesProps {
  occupants: readonly VoiceOccupant[];
  /** Set under the channel of the own room: the own user goes first when the service has not listed them yet. */
  self: { user: User; deafened: boolean } | null;
  states: ParticipantVoiceStates;
  speaking: readonly string[];
  onOpenStream(identity: string): void;
  /** A right-click on a line: the member menu for that identity, at the pointer. */
  onMemberMenu(event: MouseEvent, identity: string): void;
}

export function OccupantLines({ occupants, self, states, speaking, onOpenStream, onMemberMenu }: OccupantLinesProps) {
  const lines = self ? withOwnOccupant(occupants, ownOccupant(self.user, self.deafened, states)) : occupants;
  if (lines.length === 0) return null;
  return (
    <ul className="vc-occupants">
      {lines.map((occupant) => {
        const line = occupantLine(occupant, states, speaking);
        return (
          <li
            key={line.identity}
            className={`vc-occupant${line.speaking ? ' vc-speaking' : ''}`}
            data-speaking={line.speaking ? '' : undefined}
            onContextMenu={(event) => onMemberMenu(event, line.identity)}
          >
            <Avatar name={line.name} assetId={line.avatarAssetId} size={22} />
            <span className="vc-occupant-name">{line.name}</span>
            {line.microphoneOff && <MicrophoneMark crossed label="Микрофон выключен" />}
            {line.deafened && <HeadphonesMark crossed label="Звук выключен" />}
            {line.screenSharing && (
              <button type="button" className="vc-live" title={OPEN_STREAM} onClick={() => onOpenStream(line.identity)}>
                {LIVE_BADGE}
              </button>
            )}
          </li>
        );
      })}
    </ul>
  );
}

function ownOccupant(user: User, deafened: boolean, states: ParticipantVoiceStates): VoiceOccupant {
  const state = states.get(user.id);
  return {
    identity: user.id,
    displayName: user.displayName,
    handle: user.handle,
    avatarAssetId: user.avatarAssetId,
    microphoneEnabled: state?.microphoneEnabled,
    deafened: state?.deafened ?? deafened,
    screenSharing: state?.screenSharing ?? false,
  };
}
