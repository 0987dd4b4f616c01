// The selected community: the detail of the route's community, loaded when the
// route names it. Its answers (and those of its reloads) for a community that is
// no longer the route's are dropped.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { CommunityDetail } from '../core/protocol';
import { loadCommunity } from './communities';

export interface SelectedCommunity {
  /** The detail of the route's community, once loaded. */
  selectedCommunity: CommunityDetail | null;
  /** True while the route names a community whose detail has neither arrived nor failed. */
  communityPending: boolean;
  /** Loads the selected community again; rejects when the load fails. */
  reloadSelectedCommunity(): Promise<void>;
  setSelectedCommunity(detail: CommunityDetail | null): void;
}

export function useSelectedCommunity(
  userId: string | undefined,
  communityId: string | null,
  reportError: (error: unknown) => void,
): SelectedCommunity {
  const [selected, setSelected] = useState<CommunityDetail | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  // The route's community as the latest render saw it, for answers that arrive later.
  const current = useRef({ userId, communityId });
  current.current = { userId, communityId };

  useEffect(() => {
    setSelected(null);
    setFailed(null);
    if (!userId || !communityId) return;
    let live = true;
    loadCommunity(communityId)
      .then((detail) => {
        if (live) setSelected(detail);
      })
      .catch((error: unknown) => {
        if (!live) return;
        setFailed(communityId);
        reportError(error);
      });
    return () => {
      live = false;
    };
  }, [userId, communityId, reportError]);

  const reloadSelectedCommunity = useCallback(async () => {
    const id = current.current.communityId;
    if (!id || !current.current.userId) return;
    const detail = await loadCommunity(id);
    if (current.current.communityId === id) setSelected(detail);
  }, []);

  const selectedCommunity = selected && selected.id === communityId ? selected : null;
  return {
    selectedCommunity,
    communityPending: Boolean(userId && communityId && !selectedCommunity && failed !== communityId),
    reloadSelectedCommunity,
    setSelectedCommunity: setSelected,
  };
}
