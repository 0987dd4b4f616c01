// The voice occupancy of the selected community, polled every 5 s while that
// community is on view. The poll belongs to a community whose detail loaded: a
// community that failed to load has nothing to poll, and its failure is shown once.
// Between two polls the voice room replaces its own channel's entry (the setter).
import { useEffect, useState, type Dispatch, type SetStateAction } from 'react';
import type { VoiceOccupantsSnapshot } from '../core/protocol';
import { loadVoiceOccupancy } from './communities';

export const VOICE_POLL_MS = 5000;

export function useVoiceOccupancy(
  loadedCommunityId: string | null,
  reportError: (error: unknown) => void,
): [VoiceOccupantsSnapshot[], Dispatch<SetStateAction<VoiceOccupantsSnapshot[]>>] {
  const [occupancy, setOccupancy] = useState<VoiceOccupantsSnapshot[]>([]);

  useEffect(() => {
    setOccupancy([]);
    if (!loadedCommunityId) return;
    let live = true;
    const poll = () => {
      loadVoiceOccupancy(loadedCommunityId)
        .then((answer) => {
          if (live) setOccupancy(answer);
        })
        .catch((error: unknown) => {
          if (live) reportError(error);
        });
    };
    poll();
    const timer = setInterval(poll, VOICE_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [loadedCommunityId, reportError]);

  return [occupancy, setOccupancy];
}
