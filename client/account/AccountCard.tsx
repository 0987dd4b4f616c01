import type { ReactNode } from 'react';
import { Brand } from '../app/ui/Brand';
import './account.css';

export interface AccountCardProps {
  /** The small upper-case line above the heading. */
  eyebrow: string;
  heading: string;
  copy?: ReactNode;
  children?: ReactNode;
}

/** The layout of every account screen: a card on a background of three rings. */
export function AccountCard({ eyebrow, heading, copy, children }: AccountCardProps) {
  return (
    <main className="account-page">
      <div className="account-rings" aria-hidden="true">
        <span />
        <span />
        <span />
      </div>
      <section className="account-card">
        <Brand to="/login/" />
        <p className="account-eyebrow">{eyebrow}</p>
        <h1 className="account-heading">{heading}</h1>
        {copy ? <p className="account-copy">{copy}</p> : null}
        {children}
      </section>
    </main>
  );
}
