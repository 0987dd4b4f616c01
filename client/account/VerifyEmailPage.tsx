import { useState, type FormEvent } from 'react';
import { Link, useSearchParams } from 'react-router';
import { api } from '../core/api';
import { AccountCard } from './AccountCard';
import { CodeField, EmailField, StatusLine } from './fields';
import { failureText } from './navigation';

/** Confirming an e-mail address with the six-digit code from the letter. */
export function VerifyEmailPage() {
  const [params] = useSearchParams();
  const [email, setEmail] = useState(() => params.get('email') ?? '');
  const [code, setCode] = useState('');
  const [message, setMessage] = useState('');
  const [verified, setVerified] = useState(false);
  const [busy, setBusy] = useState(false);

  async function verify(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (busy || code.length < 6) return;
    setBusy(true);
    setMessage('');
    try {
      const answer = await api<{ message?: unknown } | undefined>(
        '/auth/verify-email',
        { method: 'POST', body: JSON.stringify({ email, code }) },
        false,
      );
      setMessage(typeof answer?.message === 'string' && answer.message ? answer.message : 'Email подтверждён');
      setVerified(true);
    } catch (failure) {
      setMessage(failureText(failure, 'Код не принят'));
    }
    setBusy(false);
  }

  async function resend() {
    if (busy || !email) return;
    setBusy(true);
    setMessage('');
    try {
      await api('/auth/verify-email/resend', { method: 'POST', body: JSON.stringify({ email }) }, false);
      setMessage('Новый код отправлен. Проверьте входящие и папку «Спам».');
    } catch (failure) {
      setMessage(failureText(failure, 'Не удалось отправить новый код'));
    }
    setBusy(false);
  }

  return (
    <AccountCard
      eyebrow="Проверка сигнала"
      heading="Введите код"
      copy="Мы отправили шестизначный код на вашу почту. Он действует 15 минут и используется один раз."
    >
      {verified ? (
        <div className="account-success">
          <p>
            <strong>Email подтверждён</strong>
          </p>
          {message ? (
            <p role="status" aria-live="polite">
              {message}
            </p>
          ) : null}
          <Link className="account-primary account-link-button" to="/login/">
            Войти в Ostrel
          </Link>
        </div>
      ) : (
        <form className="account-form" onSubmit={verify}>
          <EmailField required value={email} onChange={setEmail} />
          <CodeField id="code" label="Код из письма" autoFocus value={code} onChange={setCode} />
          <StatusLine text={message} />
          <button type="submit" className="account-primary" disabled={busy || code.length < 6}>
            {busy ? 'Проверяем...' : 'Подтвердить email'}
          </button>
          <button type="button" className="account-secondary" disabled={busy || !email} onClick={resend}>
            Отправить новый код
          </button>
        </form>
      )}
    </AccountCard>
  );
}
