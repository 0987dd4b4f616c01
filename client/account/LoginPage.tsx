import { useEffect, useState, type FormEvent } from 'react';
import { Link, useNavigate, useSearchParams } from 'react-router';
import { ApiError } from '../core/api';
import { useAuth } from '../core/session';
import { AccountCard } from './AccountCard';
import { CodeField, ErrorLine, TextField } from './fields';
import { failureText, localNextPath } from './navigation';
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
            <CodeField
              id="device-code"
              label="Код из письма"
              autoFocus
              value={emailCode}
              onChange={setEmailCode}
            />
          </>
        ) : (
          <>
            <TextField
              id="login"
              label="Логин или email"
              autoComplete="username"
              required
              value={loginText}
              onChange={setLoginText}
            />
            <PasswordField
              id="password"
              label="Пароль"
              autoComplete="current-password"
              value={password}
              onChange={setPassword}
            />
            {appCodeAsked ? (
              <CodeField id="app-code" label="Код приложения" value={appCode} onChange={setAppCode} />
            ) : null}
          </>
        )}
        <ErrorLine text={error} />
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
