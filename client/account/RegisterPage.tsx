import { useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router';
import { api } from '../core/api';
import { AccountCard } from './AccountCard';
import { failureText } from './navigation';
import { PasswordField } from './PasswordField';

/** Creating an account; the e-mail is optional and can be added later. */
export function RegisterPage() {
  const navigate = useNavigate();
  const [email, setEmail] = useState('');
  const [handle, setHandle] = useState('');
  const [displayName, setDisplayName] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  async function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    setError('');
    const normalisedEmail = email.trim().toLowerCase();
    const body: Record<string, string> = { handle, displayName, password };
    if (normalisedEmail) body.email = normalisedEmail;
    try {
      const answer = await api<{ verificationRequired?: unknown } | undefined>(
        '/auth/register',
        { method: 'POST', body: JSON.stringify(body) },
        false,
      );
      if (answer?.verificationRequired === true) {
        navigate(`/verify-email/?email=${encodeURIComponent(normalisedEmail)}`);
      } else {
        navigate('/login/');
      }
    } catch (failure) {
      setError(failureText(failure, 'Регистрация не удалась'));
    }
    setBusy(false);
  }

  return (
    <AccountCard
      eyebrow="Новая точка"
      heading="Создайте свой маршрут"
      copy="Уникальное имя помогает друзьям найти вас. Отображаемое имя можно менять в любое время."
    >
      <form className="account-form" onSubmit={submit}>
        <div className="account-field">
          <label htmlFor="email">
            Email <small>необязательно, можно добавить позже</small>
          </label>
          <input
            id="email"
            name="email"
            type="email"
            autoComplete="email"
            value={email}
            onChange={(event) => setEmail(event.target.value)}
          />
        </div>
        <div className="account-field">
          <label htmlFor="handle">Имя пользователя</label>
          <input
            id="handle"
            name="handle"
            autoComplete="username"
            required
            minLength={3}
            pattern="[a-zA-Z0-9_]+"
            value={handle}
            onChange={(event) => setHandle(event.target.value.replace(/^@+/, ''))}
          />
        </div>
        <div className="account-field">
          <label htmlFor="display-name">Отображаемое имя</label>
          <input
            id="display-name"
            name="display-name"
            autoComplete="nickname"
            required
            maxLength={64}
            value={displayName}
            onChange={(event) => setDisplayName(event.target.value)}
          />
        </div>
        <PasswordField
          id="password"
          label={
            <>
              Пароль <small>минимум 8 символов</small>
            </>
          }
          autoComplete="new-password"
          minLength={8}
          value={password}
          onChange={setPassword}
        />
        {error ? (
          <p className="account-error" role="alert">
            {error}
          </p>
        ) : null}
        <button type="submit" className="account-primary" disabled={busy}>
          {busy ? 'Создаём...' : 'Создать учётную запись'}
        </button>
      </form>
      <p className="account-links">
        Уже есть аккаунт? <Link to="/login/">Войти</Link>
      </p>
    </AccountCard>
  );
}
