// Push-to-talk on the physical Space key. The handlers exist only while
// push-to-talk is active; Space typed into a field or on a button is the
// field's, never the microphone's.
const OWN_SPACE = new Set(['INPUT', 'TEXTAREA', 'SELECT', 'BUTTON']);

function spaceBelongsToFocus(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return OWN_SPACE.has(target.tagName) || (target instanceof HTMLElement && target.isContentEditable);
}

/** Installs the key handlers on `target`; returns their removal. */
export function installPushToTalk(target: Window, onPress: () => void, onRelease: () => void): () => void {
  const down = (event: KeyboardEvent) => {
    if (event.code !== 'Space' || spaceBelongsToFocus(event.target)) return;
    event.preventDefault();
    if (event.repeat) return;
    onPress();
  };
  const up = (event: KeyboardEvent) => {
    if (event.code !== 'Space' || spaceBelongsToFocus(event.target)) return;
    onRelease();
  };
  target.addEventListener('keydown', down);
  target.addEventListener('keyup', up);
  return () => {
    target.removeEventListener('keydown', down);
    target.removeEventListener('keyup', up);
  };
}
