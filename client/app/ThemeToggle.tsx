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
      {/* The word is the button's icon, drawn by the stylesheet: as page text it
          would be a visible label missing from the accessible name. */}
      <span className="theme-toggle-icon" data-icon={theme === 'dark' ? 'Sun' : 'Moon'} aria-hidden="true" />
    </button>
  );
}
