/**
 * A stage-filling line that says what the screen is waiting for, with a spinner:
 * a live status region that assistive technology announces as busy. Its look
 * (`ws-connecting`, `ws-loader`) comes with the workspace's styles.
 */
export function BusyStatus({ text }: { text: string }) {
  return (
    <div className="ws-connecting" role="status" aria-busy="true">
      <span className="ws-loader" aria-hidden="true" />
      <p>{text}</p>
    </div>
  );
}
