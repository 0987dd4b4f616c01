// The workspace screens that are never on screen at its start: the account
// and the community settings. Their code is not in the workspace's first load;
// it loads when first shown, and is fetched anyway a little after the start,
// when the browser is idle, so that the offline cache holds it as it holds
// the rest of the workspace.
import { whenIdle } from '../core/idle';

export const loadAccountSettings = () => import('../account/AccountSettings');
export const loadCommunitySettings = () => import('./CommunitySettings');

/** How long after the start the fetch waits, so the start's own requests go first. */
const AFTER_START_MS = 2000;

/** Fetches the later screens' code a little after the start; the returned function cancels that. */
export function prefetchLaterScreens(): () => void {
  // A failed fetch is left to the screen's own load, which asks again.
  const fetchAll = () => void Promise.all([loadAccountSettings(), loadCommunitySettings()]).catch(() => undefined);
  let cancelIdle: (() => void) | undefined;
  const timer = setTimeout(() => {
    cancelIdle = whenIdle(fetchAll, 5000);
  }, AFTER_START_MS);
  return () => {
    clearTimeout(timer);
    cancelIdle?.();
  };
}
