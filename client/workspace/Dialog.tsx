import { useId, type ReactNode } from 'react';

export interface DialogProps {
  /** Small heading above the title. */
  eyebrow?: string;
  title: string;
  /** Called on a mouse press on the backdrop; absent: the backdrop does nothing. */
  onBackdrop?: () => void;
  children: ReactNode;
  className?: string;
}

/** A dialog over the workspace with its backdrop. */
export function Dialog({ eyebrow, title, onBackdrop, children, className }: DialogProps) {
  const titleId = useId();
  return (
    <div
      className="ws-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onBackdrop?.();
      }}
    >
      <div role="dialog" aria-modal="true" aria-labelledby={titleId} className={`ws-dialog ${className ?? ''}`}>
        {eyebrow && <p className="ws-eyebrow">{eyebrow}</p>}
        <h2 id={titleId}>{title}</h2>
        {children}
      </div>
    </div>
  );
}
