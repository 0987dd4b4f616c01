// The parts of a room that are not in the workspace's first load: the room
// runtime (room logic and the media client, the larger part), the room screen
// and the voice widgets. A join fetches them; so does a hint that a join may come (a voice
// channel shown or pointed at), so the click finds them ready, and the page's
// media engine is set up then too (warmUp.ts). Fetching starts no room, asks
// for no grant and touches no device.
import { whenIdle } from '../core/idle';
import { warmMediaEngine } from './warmUp';

/** The room logic and the media client. */
export const loadRoomRuntime = () => import('./roomRuntime');

let preloaded = false;

/** Fetches the room runtime, the room screen and the voice widgets once; a failure is left to the join, which fetches again. */
export function preloadVoiceRoom(): void {
  if (preloaded) return;
  preloaded = true;
  Promise.all([loadRoomRuntime(), import('./VoiceRoomScreen'), import('./widgets')]).then(
    () => void whenIdle(() => void warmMediaEngine(), 2000),
    () => {
      preloaded = false;
    },
  );
}
