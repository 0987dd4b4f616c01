// Service notifications become system notifications while the page is hidden:
// through the desktop host's notifications inside the host, through the
// browser's notifications elsewhere. Nothing is shown while the page is
// visible, even when the window is not focused.
import { hasHostBridge, loadHostNotifications } from '../core/host';

/** The page's notification permission: "default" shows the prompt. */
export type NotificationState = 'default' | 'granted' | 'denied';

export interface ServiceNotification {
  title: string;
  body: string;
  channelId?: string;
}

/** Reads the payload of `notification:created`; anything unreadable gives nothing. */
export function readServiceNotification(payload: unknown): ServiceNotification | undefined {
  if (payload === null || typeof payload !== 'object') return undefined;
  const { title, body, data } = payload as { title?: unknown; body?: unknown; data?: unknown };
  if (typeof title !== 'string' || typeof body !== 'string') return undefined;
  const channelId =
    data !== null && typeof data === 'object' && typeof (data as { channelId?: unknown }).channelId === 'string'
      ? (data as { channelId: string }).channelId
      : undefined;
  return { title, body, ...(channelId ? { channelId } : {}) };
}

function browserNotifications(): typeof Notification | undefined {
  return typeof window !== 'undefined' && 'Notification' in window ? window.Notification : undefined;
}

/**
 * The state at the workspace's start: inside the host the prompt shows at every
 * start; in a browser the browser's permission decides; without any
 * notification facility it stays "denied".
 */
export function initialNotificationState(): NotificationState {
  if (hasHostBridge()) return 'default';
  const facility = browserNotifications();
  return facility ? (facility.permission as NotificationState) : 'denied';
}

/** What pressing the prompt gives. */
export async function askForPermission(): Promise<NotificationState> {
  if (hasHostBridge()) {
    const host = await loadHostNotifications();
    if (await host.isPermissionGranted()) return 'granted';
    return (await host.requestPermission()) === 'granted' ? 'granted' : 'denied';
  }
  const facility = browserNotifications();
  if (!facility) return 'denied';
  return (await facility.requestPermission()) as NotificationState;
}

/** The address that opens a channel's chat. */
export function chatAddress(channelId: string): string {
  return `/app/?channelId=${encodeURIComponent(channelId)}&mode=chat`;
}

/**
 * Shows the notification as a system notification when the page is hidden and
 * permission allows; `open` follows a click in a browser.
 */
export async function presentNotification(
  notification: ServiceNotification,
  open: (address: string) => void,
): Promise<void> {
  if (typeof document === 'undefined' || document.visibilityState === 'visible') return;
  if (hasHostBridge()) {
    const host = await loadHostNotifications();
    if (!(await host.isPermissionGranted())) return;
    await host.sendNotification({ title: notification.title, body: notification.body });
    return;
  }
  const facility = browserNotifications();
  if (!facility || facility.permission !== 'granted') return;
  const shown = new facility(notification.title, { body: notification.body, icon: '/brand-mark.svg' });
  shown.onclick = () => {
    window.focus();
    if (notification.channelId) open(chatAddress(notification.channelId));
    shown.close();
  };
}
