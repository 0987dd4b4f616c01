// What a running room needs beyond the workspace's first load: the room logic,
// the media client, the room's requests and the stored preferences. Imported
// when a room starts, or ahead of it (see preload.ts).
import { readMediaPreferences, subscribeMediaPreferences } from '../core/offline/mediaPreferences';
import { announceScreenShare, type MediaGrant } from './grant';
import { createLivekitRoom } from './livekitRoom';
import type { VoiceSession } from './session';
import { VoiceRoom, type VoiceRoomOptions } from './voiceRoom';

export type OpenRoomOptions = Omit<VoiceRoomOptions, 'requestGrant' | 'announceShare' | 'createRoom' | 'preferences'> & {
  /** The grant request of this room, already on its way. */
  grant: Promise<MediaGrant>;
};

/**
 * Starts the room of a (channel, call) pair. It reads the stored preferences
 * once and then follows the in-page change notice until `close`.
 */
export function openVoiceRoom(pair: Pick<VoiceSession, 'channelId' | 'callId'>, options: OpenRoomOptions) {
  const { grant, ...roomOptions } = options;
  const room = new VoiceRoom({
    ...roomOptions,
    requestGrant: () => grant,
    announceShare: (active) => announceScreenShare(pair, active),
    createRoom: createLivekitRoom,
    preferences: readMediaPreferences(),
  });
  const unsubscribe = subscribeMediaPreferences((preferences) => room.setPreferences(preferences));
  void room.start();
  return {
    room,
    close() {
      unsubscribe();
      room.dispose();
    },
  };
}
