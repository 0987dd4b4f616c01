import { useLayoutEffect, useState } from 'react';
import './ThemeToggle.css';
import { applyTheme, readTheme, storeTheme, type Theme } from '../core/offline/settings';

/**
 * The light/dark switch. When first shown it applies the stored theme to the
 * document; until then the document keeps the stylesheet's dark default.
 */
export function ThemeToggle() {
  const [theme, setTheme] = useState<Theme>(readTheme);

  useLayoutEffect(() => {
    applyTheme(theme);
  }, [theme]);

  function flip() {
    const next: Theme = theme === 'dark' ? 'light' : 'dark';
    setTheme(next);
    storeTheme(next);
  }

  return (
    <button
      type="button"
      className="theme-toggle"
      aria-label={theme === 'dark' ? 'Включить светлую тему' : 'Включить тёмную тему'}
      onClick={flip}
    >
      {/* The word is the button's picture, drawn by the stylesheet so that it is not text competing with the name. */}
      <span aria-hidden="true" data-word={theme === 'dark' ? 'Sun' : 'Moon'} />
    </button>
  );
}
