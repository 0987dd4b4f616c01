/**
 * The page to open after signing in: `next` when it is a path of this
 * interface (one leading "/", not "//" and not "/\", no control characters,
 * which browsers would strip to make "//"), otherwise the workspace.
 */
export function localNextPath(next: string | null | undefined): string {
  if (!next || !next.startsWith('/')) return '/app/';
  const second = next.charAt(1);
  if (second === '/' || second === '\\') return '/app/';
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f\\]/.test(next)) return '/app/';
  return next;
}

/** The failure's own text, or the screen's fallback when it carries none. */
export function failureText(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

/** Keeps at most six digits of what was typed or pasted. */
export function sixDigits(value: string): string {
  return value.replace(/\D/g, '').slice(0, 6);
}
