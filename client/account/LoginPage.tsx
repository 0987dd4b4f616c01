import { useEffect, useState, type FormEvent } from 'react';
import { Link, useNavigate, useSearchParams } from 'react-router';
import { ApiError } from '../core/api';
import { useAuth } from '../core/session';
import { AccountCard } from './AccountCard';
import { failureText, localNextPath, sixDigits } from './navigation';
import { PasswordField } from './PasswordField';

/** Sign-in: login and password (and the app code when asked), then the e-mail code for a new device. */
export function LoginPage() {
  const { login, confirmDevice } = useAuth();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const [loginText, setLoginText] = useState('');
  const [password, setPassword] = useState('');
  const [appCode, setAppCode] = useState('');
  const [appCodeAsked, setAppCodeAsked] = useState(false);
  const [challenge, setChallenge] = useState('');
  const [emailCode, setEmailCode] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    // Start-up benchmarks read this mark: the form is on screen and usable.
    performance.mark?.('ostrel:login-ready');
  }, []);

  async function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    setError('');
    try {
      if (challenge) {
        await confirmDevice(challenge, emailCode);
      } else {
        const answer = await login(loginText, password, appCode || undefined);
        if (answer?.challengeId) {
          setChallenge(answer.challengeId);
          setBusy(false);
          return;
        }
      }
      navigate(localNextPath(params.get('next')), { replace: true });
    } catch (failure) {
      if (failure instanceof ApiError && failure.code === 'TWO_FACTOR_REQUIRED') setAppCodeAsked(true);
      setError(failureText(failure, 'Не удалось войти'));
    }
    setBusy(false);
  }

  function backToCredentials() {
    setChallenge('');
    setEmailCode('');
    setError('');
  }

  const mainLabel = busy ? 'Проверяем...' : challenge ? 'Подтвердить устройство' : 'Вход';

  return (
    <AccountCard eyebrow="Возвращение на маршрут" heading="Снова на связи">
      <form className="account-form" onSubmit={submit}>
        {challenge ? (
          <>
            <p className="account-note">
              <strong>Подтвердите новое устройство</strong>
            </p>
            <p className="account-note">
              Мы отправили код на привязанный email. Письмо может идти до 5 минут. Проверьте папку «Спам».
            </p>
            <div className="account-field">
              <label htmlFor="device-code">Код из письма</label>
              <input
                id="device-code"
                name="device-code"
                inputMode="numeric"
                autoComplete="one-time-code"
                pattern="[0-9]{6}"
                maxLength={6}
                required
                autoFocus
                value={emailCode}
                onChange={(event) => setEmailCode(sixDigits(event.target.value))}
              />
            </div>
          </>
        ) : (
          <>
            <div className="account-field">
              <label htmlFor="login">Логин или email</label>
              <input
                id="login"
                name="login"
                autoComplete="username"
                required
                value={loginText}
                onChange={(event) => setLoginText(event.target.value)}
              />
            </div>
            <PasswordField
              id="password"
              label="Пароль"
              autoComplete="current-password"
              value={password}
              onChange={setPassword}
            />
            {appCodeAsked ? (
              <div className="account-field">
                <label htmlFor="app-code">Код приложения</label>
                <input
                  id="app-code"
                  name="app-code"
                  inputMode="numeric"
                  autoComplete="one-time-code"
                  pattern="[0-9]{6}"
                  maxLength={6}
                  required
                  value={appCode}
                  onChange={(event) => setAppCode(sixDigits(event.target.value))}
                />
              </div>
            ) : null}
          </>
        )}
        {error ? (
          <p className="account-error" role="alert">
            {error}
          </p>
        ) : null}
        <button type="submit" className="account-primary" disabled={busy}>
          {mainLabel}
        </button>
        {challenge ? (
          <button type="button" className="account-secondary" onClick={backToCredentials}>
            Вернуться ко входу
          </button>
        ) : null}
      </form>
      <nav className="account-links">
        <Link to="/reset-password/">Забыли пароль?</Link>
        <Link to="/register/">Создать аккаунт</Link>
      </nav>
    </AccountCard>
  );
}
