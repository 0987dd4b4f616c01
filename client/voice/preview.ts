// What the community voice preview shows of a community's occupancy.
import type { VoiceOccupant, VoiceOccupantsSnapshot } from '../core/protocol';

export const PREVIEW_AVATARS = 6;

export interface PreviewSummary {
  /** Everybody in a voice channel, one per identity, in channel order. */
  occupants: VoiceOccupant[];
  /** The first six of them. */
  shown: VoiceOccupant[];
  /** "+N" text for the others, or null when all are shown. */
  more: string | null;
  sharing: VoiceOccupant[];
}

export function previewSummary(occupancy: readonly VoiceOccupantsSnapshot[]): PreviewSummary {
  const byIdentity = new Map<string, VoiceOccupant>();
  for (const snapshot of occupancy) {
    for (const occupant of snapshot.occupants) {
      if (!byIdentity.has(occupant.identity)) byIdentity.set(occupant.identity, occupant);
    }
  }
  const occupants = [...byIdentity.values()];
  const others = occupants.length - PREVIEW_AVATARS;
  return {
    occupants,
    shown: occupants.slice(0, PREVIEW_AVATARS),
    more: others > 0 ? `+${others}` : null,
    sharing: occupants.filter((occupant) => occupant.screenSharing),
  };
}

/** The channel a person sits in, for opening their stream from the preview. */
export function occupantChannel(occupancy: readonly VoiceOccupantsSnapshot[], identity: string): string | null {
  return occupancy.find((snapshot) => snapshot.occupants.some((occupant) => occupant.identity === identity))?.channelId ?? null;
}

/** Kept this far from the top and from the bottom of the window. */
export const PREVIEW_TOP_MARGIN = 8;
export const PREVIEW_BOTTOM_ROOM = 230;

/** The preview sits level with the community's icon, inside those margins. */
export function previewTop(iconTop: number, windowHeight: number): number {
  return Math.max(PREVIEW_TOP_MARGIN, Math.min(iconTop, windowHeight - PREVIEW_BOTTOM_ROOM));
}
