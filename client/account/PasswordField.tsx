import { useState, type ReactNode } from 'react';

export interface PasswordFieldProps {
  id: string;
  label: ReactNode;
  value: string;
  onChange(value: string): void;
  autoComplete: 'current-password' | 'new-password';
  minLength?: number;
}

function EyeIcon({ crossed }: { crossed: boolean }) {
  return (
    <svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12Z" />
      <circle cx="12" cy="12" r="3" />
      {crossed ? <path d="M4 4l16 16" /> : null}
    </svg>
  );
}

/** A required password field with a button inside that shows or hides the text. */
export function PasswordField({ id, label, value, onChange, autoComplete, minLength }: PasswordFieldProps) {
  const [shown, setShown] = useState(false);
  return (
    <div className="account-field">
      <label htmlFor={id}>{label}</label>
      <div className="account-password">
        <input
          id={id}
          name={id}
          type={shown ? 'text' : 'password'}
          autoComplete={autoComplete}
          required
          minLength={minLength}
          value={value}
          onChange={(event) => onChange(event.target.value)}
        />
        <button
          type="button"
          className="account-password-toggle"
          aria-label={shown ? 'Скрыть пароль' : 'Показать пароль'}
          aria-pressed={shown}
          // keep the focus where it was
          onMouseDown={(event) => event.preventDefault()}
          onClick={() => setShown((current) => !current)}
        >
          <EyeIcon crossed={shown} />
        </button>
      </div>
    </div>
  );
}
