/**
 * The workspace route: which community, channel, call and view are selected,
 * kept in the query of /app/. Every move inside the workspace is a patch of
 * these keys applied to the current query, replacing the address.
 */
export const ROUTE_KEYS = ['communityId', 'channelId', 'callId', 'mode', 'name'] as const;
export type RouteKey = (typeof ROUTE_KEYS)[number];

export type WorkspaceMode =
  | 'friends'
  | 'requests'
  | 'settings'
  | 'community'
  | 'community-settings'
  | 'chat'
  | 'voice'
  | 'home';

export interface WorkspaceRoute {
  communityId: string | null;
  channelId: string | null;
  callId: string | null;
  /** The view; `friends` when the address names none. Unknown values are kept as they are. */
  mode: string;
  /** The title carried by a navigation to a conversation or call. */
  name: string | null;
}

/** A change of route keys: null removes a key, a text sets it, an absent (or undefined) key stays. */
export type RoutePatch = Partial<Record<RouteKey, string | null>>;

export const DEFAULT_MODE: WorkspaceMode = 'friends';
export const WORKSPACE_PATH = '/app/';

export function readRoute(search: string): WorkspaceRoute {
  const query = new URLSearchParams(search);
  return {
    communityId: query.get('communityId') || null,
    channelId: query.get('channelId') || null,
    callId: query.get('callId') || null,
    mode: query.get('mode') || DEFAULT_MODE,
    name: query.get('name'),
  };
}

/**
 * The address after a patch. A patch that moves to another view or channel
 * without naming the call leaves the call's voice view, so the call goes.
 */
export function patchedAddress(search: string, patch: RoutePatch): string {
  const query = new URLSearchParams(search);
  const names = (key: RouteKey) => patch[key] !== undefined;
  if ((names('mode') || names('channelId')) && !names('callId')) query.delete('callId');
  for (const key of ROUTE_KEYS) {
    const value = patch[key];
    if (value === undefined) continue;
    if (value === null) query.delete(key);
    else query.set(key, value);
  }
  return `${WORKSPACE_PATH}?${query.toString()}`;
}
