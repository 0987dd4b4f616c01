/**
 * The HTML files of the built interface, relative to its root. The desktop host
 * and the web server look pages up by these names; /offline.html is a separate,
 * hand-written page and is not one of them.
 */
export const PAGE_FILES = [
  'index.html',
  'login/index.html',
  'register/index.html',
  'verify-email/index.html',
  'reset-password/index.html',
  'invite/index.html',
  'app/index.html',
  'admin/index.html',
  'download/index.html',
  'not-found/index.html',
  '404.html',
  '404/index.html',
] as const;
