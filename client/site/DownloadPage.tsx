import { useEffect, useState } from 'react';
import { Link } from 'react-router';
import { Brand } from '../app/ui/Brand';
import { CARD_PLATFORMS, PLATFORM_LABELS, desktopBuilds, detectPlatform, type Platform } from './platform';
import './site.css';

/** The download page: the visitor's platform, found from the browser, and the build for it. */
export function DownloadPage() {
  const [platform, setPlatform] = useState<Platform>('WINDOWS');
  const builds = desktopBuilds();
  const build = builds[platform];

  useEffect(() => {
    setPlatform(detectPlatform(navigator.userAgent));
  }, []);

  return (
    <div className="site">
      <header className="site-bar">
        <Brand to="/" />
        <Link to="/app/" className="site-button site-button-ghost">
          Веб-версия
        </Link>
      </header>
      <main className="download">
        <section className="download-hero">
          <img src="/brand-mark.svg" width={96} height={96} alt="" className="download-mark" />
          <p className="site-kicker">{`Определена платформа: ${PLATFORM_LABELS[platform]}`}</p>
          <h1>Ostrel на каждом маршруте</h1>
          <p className="site-lead">
            Для пользователей Windows уже доступно десктоп-приложение. Сборки macOS, Linux, Android и iOS появятся
            немного позже.
          </p>
          {build ? (
            <a href={build.href} download className="site-button site-button-large">
              {`Скачать для ${PLATFORM_LABELS[platform]}`}
            </a>
          ) : (
            <Link to="/app/" className="site-button site-button-large">
              Открыть веб-версию
            </Link>
          )}
        </section>
        <section className="download-cards" aria-label="Платформы">
          {CARD_PLATFORMS.map((card) => (
            <button
              key={card}
              type="button"
              className="download-card"
              aria-pressed={card === platform}
              onClick={() => setPlatform(card)}
            >
              <strong>{PLATFORM_LABELS[card]}</strong>
              <span>{builds[card] ? 'ДОСТУПНО' : 'НЕДОСТУПНО'}</span>
            </button>
          ))}
        </section>
        {build && <p className="download-footnote">{build.footnote}</p>}
      </main>
    </div>
  );
}
