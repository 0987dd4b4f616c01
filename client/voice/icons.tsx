// Small marks of the voice widgets, drawn in the text colour.
export function MicrophoneMark({ crossed = false, label }: { crossed?: boolean; label?: string }) {
  return (
    <svg width="14" height="14" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.6" role={label ? 'img' : undefined} aria-label={label} aria-hidden={label ? undefined : true}>
      <rect x="5.5" y="1.5" width="5" height="8" rx="2.5" />
      <path d="M3 7.5a5 5 0 0 0 10 0M8 12.5V15" strokeLinecap="round" />
      {crossed && <path d="M2 2l12 12" strokeLinecap="round" />}
    </svg>
  );
}

export function HeadphonesMark({ crossed = false, label }: { crossed?: boolean; label?: string }) {
  return (
    <svg width="14" height="14" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.6" role={label ? 'img' : undefined} aria-label={label} aria-hidden={label ? undefined : true}>
      <path d="M2.5 11V8a5.5 5.5 0 0 1 11 0v3" />
      <rect x="1.5" y="9.5" width="3" height="5" rx="1" />
      <rect x="11.5" y="9.5" width="3" height="5" rx="1" />
      {crossed && <path d="M2 2l12 12" strokeLinecap="round" />}
    </svg>
  );
}
