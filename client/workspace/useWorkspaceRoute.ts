import { useCallback, useMemo, useRef } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { patchedAddress, readRoute, type RoutePatch, type WorkspaceRoute } from './route';

export interface WorkspaceRouting {
  route: WorkspaceRoute;
  /** Applies a patch to the current route and replaces the address (no new history entry). */
  navigate(patch: RoutePatch): void;
  /** Replaces the whole address. */
  replace(address: string): void;
  /** The route of the address as it is now, for work that finishes after the user moved on. */
  current(): WorkspaceRoute;
}

export function useWorkspaceRoute(): WorkspaceRouting {
  const location = useLocation();
  const goTo = useNavigate();
  // Two patches in one turn must build on each other, not on the same render's
  // query; and a render before the router has delivered a replaced address must
  // not bring the old query back. Only a new address from the router resets it.
  const search = useRef(location.search);
  const delivered = useRef(location.search);
  if (delivered.current !== location.search) {
    delivered.current = location.search;
    search.current = location.search;
  }
  const route = useMemo(() => readRoute(location.search), [location.search]);

  const replace = useCallback(
    (address: string) => {
      search.current = new URL(address, 'http://workspace.invalid').search;
      void goTo(address, { replace: true });
    },
    [goTo],
  );
  const navigate = useCallback((patch: RoutePatch) => replace(patchedAddress(search.current, patch)), [replace]);
  const current = useCallback(() => readRoute(search.current), []);
  return { route, navigate, replace, current };
}
