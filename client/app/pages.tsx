import { lazy, type ComponentType } from 'react';
import { RoutePlaceholder } from './RoutePlaceholder';
import type { RouteId } from './routes';

/**
 * A screen whose code is fetched the first time it is shown, so that a page
 * loads only the screens it renders (the sign-in page never loads the workspace).
 */
function lazyScreen<Name extends string>(
  load: () => Promise<Record<Name, ComponentType>>,
  name: Name,
): ComponentType {
  return lazy<ComponentType>(async () => ({ default: (await load())[name] }));
}

/** The screen shown for each route. Placeholders are replaced as the screens are built. */
export const PAGES: Record<RouteId, ComponentType> = {
  landing: lazyScreen(() => import('../site/LandingPage'), 'LandingPage'),
  login: lazyScreen(() => import('../account/LoginPage'), 'LoginPage'),
  register: lazyScreen(() => import('../account/RegisterPage'), 'RegisterPage'),
  'verify-email': lazyScreen(() => import('../account/VerifyEmailPage'), 'VerifyEmailPage'),
  'reset-password': lazyScreen(() => import('../account/ResetPasswordPage'), 'ResetPasswordPage'),
  invite: lazyScreen(() => import('../account/InvitePage'), 'InvitePage'),
  app: lazyScreen(() => import('../workspace/Workspace'), 'WorkspacePage'),
  admin: lazyScreen(() => import('../site/AdminPage'), 'AdminPage'),
  download: lazyScreen(() => import('../site/DownloadPage'), 'DownloadPage'),
  'not-found': () => <RoutePlaceholder route="not-found" />,
};
