import { useEffect, type RefObject } from 'react';

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

/** The elements inside `root` that Tab may land on, in document order. */
function tabStops(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => !(element as HTMLButtonElement).disabled && !element.closest('[inert], [hidden]'),
  );
}

/**
 * Modal focus for a dialog element (focusable itself, tabIndex -1): it takes
 * the focus when shown and again when `key` changes; Tab and Shift+Tab go round
 * its enabled controls (or stay on the dialog when none can be pressed), even
 * from a focus that wandered outside; when it goes, the focus returns to where
 * it was before it appeared, if that is still on the page.
 */
export function useModalFocus(dialog: RefObject<HTMLElement | null>, key: unknown): void {
  useEffect(() => {
    const root = dialog.current;
    if (!root) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    root.focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Tab' || event.defaultPrevented) return;
      event.preventDefault();
      const stops = tabStops(root);
      if (stops.length === 0) {
        root.focus();
        return;
      }
      const at = stops.indexOf(document.activeElement as HTMLElement);
      const step = event.shiftKey ? -1 : 1;
      // From the dialog itself or from outside, Tab starts at the first stop and Shift+Tab at the last.
      const next = at < 0 ? (event.shiftKey ? stops.length - 1 : 0) : (at + step + stops.length) % stops.length;
      stops[next]!.focus();
    };
    document.addEventListener('keydown', onKeyDown, true);
    return () => {
      document.removeEventListener('keydown', onKeyDown, true);
      const focusInside = root.contains(document.activeElement) || document.activeElement === document.body;
      if (before?.isConnected && focusInside) before.focus();
    };
  }, [dialog, key]);
}
