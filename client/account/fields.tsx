import type { InputHTMLAttributes, ReactNode } from 'react';
import { sixDigits } from './navigation';

type InputAttributes = Omit<InputHTMLAttributes<HTMLInputElement>, 'id' | 'name' | 'value' | 'onChange'>;

export interface TextFieldProps extends InputAttributes {
  /** The input's id and name. */
  id: string;
  label: ReactNode;
  value: string;
  onChange(value: string): void;
}

/** One labelled input of an account form. */
export function TextField({ id, label, value, onChange, ...attributes }: TextFieldProps) {
  return (
    <div className="account-field">
      <label htmlFor={id}>{label}</label>
      <input id={id} name={id} {...attributes} value={value} onChange={(event) => onChange(event.target.value)} />
    </div>
  );
}

/** The e-mail address field (`email`); the label may carry a note. */
export function EmailField({ label = 'Email', ...props }: Omit<TextFieldProps, 'id' | 'label'> & { label?: ReactNode }) {
  return <TextField id="email" label={label} type="email" autoComplete="email" {...props} />;
}

/** A required six-digit code from a letter or an app; anything but digits is dropped as it is typed. */
export function CodeField({ onChange, ...props }: TextFieldProps) {
  return (
    <TextField
      inputMode="numeric"
      autoComplete="one-time-code"
      pattern="[0-9]{6}"
      required
      {...props}
      onChange={(value) => onChange(sixDigits(value))}
    />
  );
}

/** The failure line of an account screen; nothing while there is no failure. */
export function ErrorLine({ text }: { text: string }) {
  return text ? (
    <p className="account-error" role="alert">
      {text}
    </p>
  ) : null;
}

/** The outcome line of a form, announced politely; nothing while empty. */
export function StatusLine({ text }: { text: string }) {
  return text ? (
    <p className="account-status" role="status" aria-live="polite">
      {text}
    </p>
  ) : null;
}
