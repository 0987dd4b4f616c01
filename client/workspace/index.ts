export { WorkspacePage, CONNECTING_TEXT } from './Workspace';
export { readRoute, patchedAddress, type WorkspaceRoute, type RoutePatch, type WorkspaceMode } from './route';
export { useMemberMenu, type MemberMenuOpener } from './MemberMenu';
