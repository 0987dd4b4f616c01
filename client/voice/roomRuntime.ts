// What a running room needs beyond the workspace's first load: the room logic,
// the media client, the room's requests and the stored preferences. Imported
// when a room starts.
import { readMediaPreferences, subscribeMediaPreferences } from '../core/offline/mediaPreferences';
import { announceScreenShare, requestMediaGrant } from './grant';
import { createLivekitRoom } from './livekitRoom';
import type { VoiceSession } from './session';
import { VoiceRoom, type VoiceRoomOptions } from './voiceRoom';

export type OpenRoomOptions = Omit<VoiceRoomOptions, 'requestGrant' | 'announceShare' | 'createRoom' | 'preferences'>;

/**
 * Starts the room of a (channel, call) pair. It reads the stored preferences
 * once and then follows the in-page change notice until `close`.
 */
export function openVoiceRoom(pair: Pick<VoiceSession, 'channelId' | 'callId'>, options: OpenRoomOptions) {
  const room = new VoiceRoom({
    ...options,
    requestGrant: () => requestMediaGrant(pair),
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
