// The voice screens with a fake media room, drawn on a plain page for the
// accessibility check.
import { createRoot } from 'react-dom/client';
import '../../client/app/styles/tokens.css';
import '../../client/app/styles/base.css';
import '../../client/workspace/workspace.css';
import '../../client/voice/widgets.css';
import { DEFAULT_MEDIA_PREFERENCES } from '../../client/core/offline/mediaPreferences';
import type { User, VoiceOccupant } from '../../client/core/protocol';
import { ConnectionDock } from '../../client/voice/ConnectionDock';
import { OccupantLines } from '../../client/voice/OccupantLines';
import { ProfileDock } from '../../client/voice/ProfileDock';
import { FakeMediaRoom, fakeStream, participant } from '../../client/voice/testing/fakeMediaRoom';
import { VoicePreview } from '../../client/voice/VoicePreview';
import VoiceRoomScreen from '../../client/voice/VoiceRoomScreen';
import { VoiceRoom } from '../../client/voice/voiceRoom';

const me = { id: 'me', displayName: 'Я', handle: 'me', avatarAssetId: null } as User;
const people: VoiceOccupant[] = Array.from({ length: 8 }, (_, index) => ({
  identity: `p${index}`,
  displayName: `Участник ${index}`,
  handle: `p${index}`,
  avatarAssetId: null,
  microphoneEnabled: index % 2 === 0,
  deafened: index === 1,
  screenSharing: index === 2,
}));
const session = { channelId: 'v1', name: 'Эфир', communityId: 'c1', communityName: 'Клуб', callId: null, connectedAt: Date.now() };

/** Draws every voice screen; `watching` shows a stream in the stage. */
export async function draw(watching: boolean): Promise<void> {
  const media = new FakeMediaRoom();
  media.people = [participant('me', { isLocal: true }), participant('p2', { screenSharing: true, microphoneEnabled: true })];
  media.streams = [fakeStream('p2')];
  // The microphone fails, so the notice shows too.
  media.failMicrophone = new Error('');
  const room = new VoiceRoom({
    selfIdentity: 'me',
    requestGrant: async () => ({ url: 'ws://m', token: 't', canSpeak: true, screenShareAvailable: false }),
    announceShare: async () => undefined,
    createRoom: async () => media,
    flags: { microphone: true, deafened: false },
    preferences: DEFAULT_MEDIA_PREFERENCES,
    knownOccupants: people,
    reports: { occupants: () => undefined, states: () => undefined, speaking: () => undefined, microphoneOff: () => undefined },
  });
  await room.start();
  if (watching) room.toggleWatched('TR_p2');
  const host = document.createElement('div');
  host.className = 'ws';
  document.body.append(host);
  createRoot(host).render(
    <div className="ws-frame">
      <aside className="ws-navigator" aria-label="Навигация">
        <OccupantLines
          occupants={people.slice(0, 3)}
          self={{ user: me, deafened: false }}
          states={new Map()}
          speaking={['p0']}
          onOpenStream={() => undefined}
          onMemberMenu={() => undefined}
        />
        <ConnectionDock session={session} onReturn={() => undefined} onLeave={() => undefined} />
        <ProfileDock
          user={me}
          flags={{ microphone: true, deafened: false }}
          onToggleMicrophone={() => undefined}
          onToggleDeafened={() => undefined}
          onSettings={() => undefined}
        />
      </aside>
      <main className="ws-stage">
        <VoiceRoomScreen
          room={room}
          session={session}
          occupants={people}
          speaking={['p2']}
          onLeaveFromRoom={() => undefined}
          onDisconnect={() => undefined}
        />
      </main>
      <VoicePreview
        community={{ id: 'c1', name: 'Клуб' }}
        held={[{ channelId: 'v1', occupants: people }]}
        top={8}
        onOpenStream={() => undefined}
      />
    </div>,
  );
}
