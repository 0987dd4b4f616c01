import { useEffect, type MouseEvent } from 'react';
import type { Channel, User, VoiceOccupantsSnapshot } from '../core/protocol';
import { OccupantLines, preloadVoiceRoom, type ParticipantVoiceStates } from '../voice';
import { buildChannelTree } from './channelTree';
import { UnreadBadge } from '../messaging';

export interface ChannelTreeProps {
  channels: Channel[];
  selectedChannelId: string | null;
  voiceOccupancy: VoiceOccupantsSnapshot[];
  onOpenChannel(channel: Channel): void;
  onChannelMenu(event: MouseEvent, channel: Channel): void;
  /** Absent while the user may not create channels: no "+" then. */
  onNewChannel?: () => void;
  voiceStates: ParticipantVoiceStates;
  /** The channel of the own voice room, where the own line goes first. */
  ownChannelId: string | null;
  user: User;
  deafened: boolean;
  speaking: readonly string[];
  onOpenStream(channelId: string, identity: string): void;
  onMemberMenu(event: MouseEvent, identity: string): void;
}

/** A small loudspeaker drawn in the text colour. */
function VoiceMark() {
  return (
    <svg width="14" height="14" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.6">
      <path d="M2 6h3l4-3v10l-4-3H2z" fill="currentColor" stroke="none" />
      <path d="M11.5 5.5a3.5 3.5 0 0 1 0 5M13.5 3.5a6.5 6.5 0 0 1 0 9" strokeLinecap="round" />
    </svg>
  );
}

export function ChannelTree(props: ChannelTreeProps) {
  // A voice channel on screen may be the next click: its room's code is
  // fetched now, so joining does not wait for it.
  const showsVoice = props.channels.some((channel) => channel.kind === 'VOICE');
  useEffect(() => {
    if (showsVoice) preloadVoiceRoom();
  }, [showsVoice]);
  return (
    <div className="ws-tree">
      {buildChannelTree(props.channels).map((group) => (
        <section key={group.categoryId ?? 'ungrouped'} className="ws-tree-group">
          <header className="ws-tree-heading">
            <h3>{group.heading}</h3>
            {props.onNewChannel && (
              <button type="button" aria-label="Создать канал" title="Создать канал" onClick={props.onNewChannel}>
                +
              </button>
            )}
          </header>
          <ul>
            {group.channels.map((channel) => {
              const occupants =
                channel.kind === 'VOICE'
                  ? (props.voiceOccupancy.find((snapshot) => snapshot.channelId === channel.id)?.occupants ?? [])
                  : [];
              return (
                <li key={channel.id}>
                  <button
                    type="button"
                    className={`ws-channel${channel.id === props.selectedChannelId ? ' ws-on' : ''}`}
                    aria-current={channel.id === props.selectedChannelId ? 'true' : undefined}
                    onClick={() => props.onOpenChannel(channel)}
                    onContextMenu={(event) => props.onChannelMenu(event, channel)}
                  >
                    <span className="ws-channel-mark" aria-hidden="true">
                      {channel.kind === 'VOICE' ? <VoiceMark /> : '#'}
                    </span>
                    <span className="ws-channel-name">{channel.name}</span>
                    {channel.isPrivate && <span className="ws-lock">LOCK</span>}
                    <UnreadBadge count={channel.unreadCount} className="ws-badge-end" />
                  </button>
                  <OccupantLines
                    occupants={occupants}
                    self={channel.id === props.ownChannelId ? { user: props.user, deafened: props.deafened } : null}
                    states={props.voiceStates}
                    speaking={props.speaking}
                    onOpenStream={(identity) => props.onOpenStream(channel.id, identity)}
                    onMemberMenu={props.onMemberMenu}
                  />
                </li>
              );
            })}
          </ul>
        </section>
      ))}
    </div>
  );
}
