import type { ComponentType } from 'react';
import { RoutePlaceholder } from './RoutePlaceholder';
import type { RouteId } from './routes';

/** The screen shown for each route. Placeholders are replaced as the screens are built. */
export const PAGES: Record<RouteId, ComponentType> = {
  landing: () => <RoutePlaceholder route="landing" />,
  login: () => <RoutePlaceholder route="login" />,
  register: () => <RoutePlaceholder route="register" />,
  'verify-email': () => <RoutePlaceholder route="verify-email" />,
  'reset-password': () => <RoutePlaceholder route="reset-password" />,
  invite: () => <RoutePlaceholder route="invite" />,
  app: () => <RoutePlaceholder route="app" />,
  admin: () => <RoutePlaceholder route="admin" />,
  download: () => <RoutePlaceholder route="download" />,
  'not-found': () => <RoutePlaceholder route="not-found" />,
};
