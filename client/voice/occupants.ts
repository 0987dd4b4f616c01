// Who is in which voice channel: the room's own report, how it patches the
// workspace's occupancy list, and what each occupant line shows.
import type { VoiceOccupant, VoiceOccupantsSnapshot } from '../core/protocol';

/** What the room knows of one participant. */
export interface RoomParticipantInfo {
  identity: string;
  name: string;
  microphoneEnabled: boolean;
  screenSharing: boolean;
}

/** Each participant's microphone, deafen and sharing state, by identity. */
export interface ParticipantVoiceState {
  microphoneEnabled: boolean;
  deafened: boolean;
  screenSharing: boolean;
}
export type ParticipantVoiceStates = ReadonlyMap<string, ParticipantVoiceState>;

export const UNNAMED_OCCUPANT = 'Участник';

/**
 * The room's occupants in participant order: the record the service gave for
 * the same identity, else one made from what the room sees.
 */
export function reportOccupants(participants: readonly RoomParticipantInfo[], known: readonly VoiceOccupant[]): VoiceOccupant[] {
  return participants.map(
    (participant) =>
      known.find((occupant) => occupant.identity === participant.identity) ?? {
        identity: participant.identity,
        displayName: participant.name || participant.identity,
        handle: null,
        avatarAssetId: null,
        microphoneEnabled: participant.microphoneEnabled,
        deafened: false,
        screenSharing: participant.screenSharing,
      },
  );
}

/** The occupancy list with one channel's snapshot replaced (or added). */
export function replaceChannelOccupants(
  occupancy: readonly VoiceOccupantsSnapshot[],
  channelId: string,
  occupants: VoiceOccupant[],
): VoiceOccupantsSnapshot[] {
  const next = occupancy.filter((snapshot) => snapshot.channelId !== channelId);
  const at = occupancy.findIndex((snapshot) => snapshot.channelId === channelId);
  next.splice(at === -1 ? next.length : at, 0, { channelId, occupants });
  return next;
}

/** The occupancy list without one identity in one channel (leaving a room). */
export function removeOccupant(
  occupancy: readonly VoiceOccupantsSnapshot[],
  channelId: string,
  identity: string,
): VoiceOccupantsSnapshot[] {
  return occupancy.map((snapshot) =>
    snapshot.channelId === channelId
      ? { ...snapshot, occupants: snapshot.occupants.filter((occupant) => occupant.identity !== identity) }
      : snapshot,
  );
}

/** The own user put first in a channel's occupants when the service has not reported them yet. */
export function withOwnOccupant(occupants: readonly VoiceOccupant[], own: VoiceOccupant): VoiceOccupant[] {
  return occupants.some((occupant) => occupant.identity === own.identity) ? [...occupants] : [own, ...occupants];
}

export interface OccupantLine {
  identity: string;
  name: string;
  avatarAssetId: string | null;
  /** Crossed microphone: only when the microphone is explicitly off. */
  microphoneOff: boolean;
  deafened: boolean;
  screenSharing: boolean;
  speaking: boolean;
}

/** One line under a voice channel; the room's state map wins over the service's record. */
export function occupantLine(
  occupant: VoiceOccupant,
  states: ParticipantVoiceStates,
  speaking: readonly string[],
): OccupantLine {
  const state = states.get(occupant.identity);
  const microphone = state ? state.microphoneEnabled : occupant.microphoneEnabled;
  return {
    identity: occupant.identity,
    name: occupant.displayName || UNNAMED_OCCUPANT,
    avatarAssetId: occupant.avatarAssetId,
    microphoneOff: microphone === false,
    deafened: state ? state.deafened : occupant.deafened,
    screenSharing: state ? state.screenSharing : occupant.screenSharing,
    speaking: speaking.includes(occupant.identity),
  };
}

/** Whether two state maps hold the same content (the map is handed on only when it changed). */
export function sameStates(a: ParticipantVoiceStates, b: ParticipantVoiceStates): boolean {
  if (a.size !== b.size) return false;
  for (const [identity, state] of a) {
    const other = b.get(identity);
    if (
      !other ||
      other.microphoneEnabled !== state.microphoneEnabled ||
      other.deafened !== state.deafened ||
      other.screenSharing !== state.screenSharing
    ) {
      return false;
    }
  }
  return true;
}
