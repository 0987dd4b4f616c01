import type { ReactNode } from 'react';

/** A modal dialog over a backdrop; a mouse press on the backdrop itself closes it when allowed. */
export function Dialog({
  label,
  onBackdrop,
  children,
  className,
}: {
  label: string;
  onBackdrop: () => void;
  children: ReactNode;
  className?: string;
}) {
  return (
    <div
      className="ostrel-dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onBackdrop();
      }}
    >
      <div className={['ostrel-dialog', className].filter(Boolean).join(' ')} role="dialog" aria-modal="true" aria-label={label}>
        {children}
      </div>
    </div>
  );
}
