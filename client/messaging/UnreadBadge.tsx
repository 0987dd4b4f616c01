import { unreadBadgeText } from './readState';

/** The unread count of a channel, community or conversation; nothing for 0 or less. */
export function UnreadBadge({ count, className }: { count: number | null | undefined; className?: string }) {
  if (typeof count !== 'number' || !(count > 0)) return null;
  return (
    <span className={['ostrel-unread-badge', className].filter(Boolean).join(' ')} aria-label={`Непрочитанных сообщений: ${count}`}>
      {unreadBadgeText(count)}
    </span>
  );
}
