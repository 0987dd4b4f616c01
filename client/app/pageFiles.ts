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

/**
 * The screen module (relative to client/) each page shows on a direct load, so
 * the page can ask for the screen's code together with the entry bundle
 * instead of after it; the root and the not-found pages show a screen that
 * depends on where they run.
 */
export const PAGE_SCREENS: Partial<Record<(typeof PAGE_FILES)[number], string>> = {
  'login/index.html': 'account/LoginPage.tsx',
  'register/index.html': 'account/RegisterPage.tsx',
  'verify-email/index.html': 'account/VerifyEmailPage.tsx',
  'reset-password/index.html': 'account/ResetPasswordPage.tsx',
  'invite/index.html': 'account/InvitePage.tsx',
  'app/index.html': 'workspace/Workspace.tsx',
  'admin/index.html': 'site/AdminPage.tsx',
  'download/index.html': 'site/DownloadPage.tsx',
};
