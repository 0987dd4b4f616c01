import { useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router';
import { api } from '../core/api';
import { AccountCard } from './AccountCard';
import { EmailField, ErrorLine, TextField } from './fields';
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
        <EmailField
          label={
            <>
              Email <small>необязательно, можно добавить позже</small>
            </>
          }
          value={email}
          onChange={setEmail}
        />
        <TextField
          id="handle"
          label="Имя пользователя"
          autoComplete="username"
          required
          minLength={3}
          pattern="[a-zA-Z0-9_]+"
          value={handle}
          onChange={(value) => setHandle(value.replace(/^@+/, ''))}
        />
        <TextField
          id="display-name"
          label="Отображаемое имя"
          autoComplete="nickname"
          required
          maxLength={64}
          value={displayName}
          onChange={setDisplayName}
        />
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
        <ErrorLine text={error} />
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
