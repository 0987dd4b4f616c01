import { Brand } from './ui/Brand';
import { routeInfo, type RouteId } from './routes';

/** Stands in for a screen that is not built yet. */
export function RoutePlaceholder({ route }: { route: RouteId }) {
  const info = routeInfo(route);
  return (
    <main className="route-placeholder">
      <Brand />
      <p className="route-placeholder-note">Экран в разработке</p>
      <h1>{info.title}</h1>
      <p className="route-placeholder-path">{info.path}</p>
    </main>
  );
}
