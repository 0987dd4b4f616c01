import { useState, type FormEvent } from 'react';
import { Link, useSearchParams } from 'react-router';
import { api } from '../core/api';
import { AccountCard } from './AccountCard';
import { EmailField, StatusLine, TextField } from './fields';
import { failureText } from './navigation';

/** Password reset: asks for the letter without a token, sets the new password with one. */
export function ResetPasswordPage() {
  const [params] = useSearchParams();
  const token = params.get('token');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [message, setMessage] = useState('');

  async function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    setMessage('');
    try {
      if (token) {
        await api('/auth/password/reset', { method: 'POST', body: JSON.stringify({ token, password }) }, false);
        setMessage('Пароль изменён. Все прежние сессии завершены.');
      } else {
        await api('/auth/password/forgot', { method: 'POST', body: JSON.stringify({ email }) }, false);
        setMessage('Если аккаунт существует, письмо уже отправлено.');
      }
    } catch (failure) {
      setMessage(failureText(failure, 'Запрос не выполнен'));
    }
  }

  return (
    <AccountCard
      eyebrow="Восстановление"
      heading="Верните доступ"
      copy="Токен сброса одноразовый. После смены пароля Ostrel завершит все активные сессии."
    >
      <form className="account-form" onSubmit={submit}>
        {token ? (
          <TextField
            id="new-password"
            label="Новый пароль"
            type="password"
            autoComplete="new-password"
            required
            minLength={8}
            value={password}
            onChange={setPassword}
          />
        ) : (
          <EmailField required value={email} onChange={setEmail} />
        )}
        <StatusLine text={message} />
        <button type="submit" className="account-primary">
          {token ? 'Сменить пароль' : 'Отправить письмо'}
        </button>
      </form>
      <p className="account-links">
        <Link to="/login/">Вернуться ко входу</Link>
      </p>
    </AccountCard>
  );
}
