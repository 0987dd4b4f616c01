const two = (value: number) => String(value).padStart(2, '0');

/** The dock's time since the connection began: mm:ss, with hh: in front from one hour on. */
export function formatElapsed(connectedAt: number, now: number): string {
  const total = Math.max(0, Math.floor((now - connectedAt) / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  return total >= 3600 ? `${two(hours)}:${two(minutes)}:${two(seconds)}` : `${two(minutes)}:${two(seconds)}`;
}
