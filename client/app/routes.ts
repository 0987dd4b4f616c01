/**
 * The interface's routes. One document serves all of them: moving between routes
 * never reloads it, so the session and the in-memory access token stay alive.
 */
export type RouteId =
  | 'landing'
  | 'login'
  | 'register'
  | 'verify-email'
  | 'reset-password'
  | 'invite'
  | 'app'
  | 'admin'
  | 'download'
  | 'not-found';

export interface RouteInfo {
  id: RouteId;
  /** Canonical address, always with a trailing slash. */
  path: string;
  /** Russian name of the screen. */
  title: string;
}

export const ROUTES: readonly RouteInfo[] = [
  { id: 'landing', path: '/', title: 'Главная' },
  { id: 'login', path: '/login/', title: 'Вход' },
  { id: 'register', path: '/register/', title: 'Регистрация' },
  { id: 'verify-email', path: '/verify-email/', title: 'Подтверждение email' },
  { id: 'reset-password', path: '/reset-password/', title: 'Сброс пароля' },
  { id: 'invite', path: '/invite/', title: 'Приглашение' },
  { id: 'app', path: '/app/', title: 'Рабочее пространство' },
  { id: 'admin', path: '/admin/', title: 'Администрирование' },
  { id: 'download', path: '/download/', title: 'Загрузка' },
  { id: 'not-found', path: '/not-found/', title: 'Страница не найдена' },
];

const byPath = new Map<string, RouteId>(ROUTES.map((route) => [route.path, route.id]));
// The two extra copies of the not-found page.
byPath.set('/404/', 'not-found');

/**
 * The route of a document path. A page may be addressed as "/login/", "/login",
 * "/login/index.html" or "/login.html" (the desktop host opens the index.html
 * form); anything else is the not-found page.
 */
export function resolveRoute(pathname: string): RouteId {
  return byPath.get(canonicalPath(pathname)) ?? 'not-found';
}

/**
 * The route a document shows. Inside the desktop host an unknown path is
 * answered with the landing page's file, so it shows the landing page; only
 * the not-found page's own addresses show that page there.
 */
export function pageRoute(pathname: string, inHost: boolean): RouteId {
  const path = canonicalPath(pathname);
  const route = byPath.get(path);
  if (route) return route;
  return inHost ? 'landing' : 'not-found';
}

function canonicalPath(pathname: string): string {
  let path = pathname || '/';
  if (!path.startsWith('/')) path = `/${path}`;
  if (path.endsWith('/index.html')) path = path.slice(0, -'index.html'.length);
  else if (path.endsWith('.html')) path = `${path.slice(0, -'.html'.length)}/`;
  if (!path.endsWith('/')) path = `${path}/`;
  return path;
}

export function routeInfo(id: RouteId): RouteInfo {
  const route = ROUTES.find((candidate) => candidate.id === id);
  if (!route) throw new Error(`Unknown route: ${id}`);
  return route;
}
