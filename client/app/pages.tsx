import type { ComponentType } from 'react';
import { InvitePage, LoginPage, RegisterPage, ResetPasswordPage, VerifyEmailPage } from '../account';
import { WorkspacePage } from '../workspace';
import { RoutePlaceholder } from './RoutePlaceholder';
import type { RouteId } from './routes';

/** The screen shown for each route. Placeholders are replaced as the screens are built. */
export const PAGES: Record<RouteId, ComponentType> = {
  landing: () => <RoutePlaceholder route="landing" />,
  login: LoginPage,
  register: RegisterPage,
  'verify-email': VerifyEmailPage,
  'reset-password': ResetPasswordPage,
  invite: InvitePage,
  app: WorkspacePage,
  admin: () => <RoutePlaceholder route="admin" />,
  download: () => <RoutePlaceholder route="download" />,
  'not-found': () => <RoutePlaceholder route="not-found" />,
};
