import { Link } from 'react-router';
import { Brand } from '../app/ui/Brand';
import { ThemeToggle } from '../app/ThemeToggle';
import { VERSION } from '../core/config';
import { WINDOWS_INSTALLER } from './platform';
import './site.css';

const FEATURES = [
  {
    tone: 'cyan',
    label: 'Текст',
    heading: 'Разговор не теряется',
    text: 'История синхронизируется между браузером и приложением. Неотправленный текст дождётся соединения.',
  },
  {
    tone: 'violet',
    label: 'Голос',
    heading: 'Комната остаётся живой',
    text: 'Opus, адаптивный поток, шумоподавление WebRTC и автоматическое переподключение через LiveKit.',
  },
  {
    tone: 'lime',
    label: 'Экран',
    heading: 'Покажите, не пересказывайте',
    text: 'Системный выбор окна или экрана, голос рядом и мгновенное завершение трансляции.',
  },
] as const;

/** The four panes of the Windows sign. */
function WindowsSign() {
  return (
    <svg className="landing-windows" viewBox="0 0 24 24" width="32" height="32" aria-hidden="true">
      <rect x="2" y="2" width="9.5" height="9.5" />
      <rect x="12.5" y="2" width="9.5" height="9.5" />
      <rect x="2" y="12.5" width="9.5" height="9.5" />
      <rect x="12.5" y="12.5" width="9.5" height="9.5" />
    </svg>
  );
}

/** The product's front page: what Ostrel is, and the ways in. */
export function LandingPage() {
  return (
    <div className="site landing">
      <header className="site-bar">
        <Brand to="/" />
        <nav className="site-bar-actions" aria-label="Ostrel">
          <ThemeToggle />
          <a href={WINDOWS_INSTALLER} download className="site-link">
            Скачать для Windows
          </a>
          <Link to="/login/" className="site-button site-button-ghost">
            Войти
          </Link>
        </nav>
      </header>
      <main>
        <section className="landing-hero">
          <p className="site-kicker">Связь по вашему маршруту</p>
          <h1>
            Соберите людей.
            <br />
            <em>Сохраните ритм.</em>
          </h1>
          <p className="site-lead">
            Сообщества, личные беседы, живой голос и демонстрация экрана в одном быстром пространстве. Ostrel не
            копирует чужие комнаты, а строит ясную карту общения.
          </p>
          <a href={WINDOWS_INSTALLER} download className="landing-recommend">
            <WindowsSign />
            <span className="landing-recommend-text">
              <small>Рекомендуем для Windows</small>
              <strong>Скачать приложение Ostrel</strong>
              <span>Версия {VERSION} · Windows 10/11 · x64</span>
            </span>
            <span className="landing-recommend-arrow" aria-hidden="true">
              ↓
            </span>
          </a>
          <div className="landing-actions">
            <Link to="/register/" className="site-button">
              Создать аккаунт
            </Link>
            <Link to="/app/" className="site-button site-button-ghost">
              Открыть веб-версию
            </Link>
          </div>
          <p className="landing-note">
            Прямое подключение, региональные медиасерверы и TURN-резерв без обязательного VPN там, где сеть не блокирует
            сервис.
          </p>
        </section>
        <section className="landing-features" aria-label="Возможности Ostrel">
          {FEATURES.map((feature) => (
            <article key={feature.label} className="landing-feature">
              <span className={`landing-node landing-node-${feature.tone}`} aria-hidden="true" />
              <p className="landing-feature-label">{feature.label}</p>
              <h2>{feature.heading}</h2>
              <p>{feature.text}</p>
            </article>
          ))}
        </section>
      </main>
    </div>
  );
}
