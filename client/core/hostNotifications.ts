import { invokeHost } from './host';

/** The page's notification permission inside the desktop host. */
export type HostNotificationPermission = 'default' | 'granted' | 'denied';

// One value per document: a reload or a restart starts at "denied" again, and it
// changes only when a permission request is answered.
let permission: HostNotificationPermission = 'denied';

export function hostNotificationPermission(): HostNotificationPermission {
  return permission;
}

/** Whether notifications may be shown; asks the host only while the page's permission is "default". */
export async function isPermissionGranted(): Promise<boolean> {
  if (permission !== 'default') return permission === 'granted';
  return (await invokeHost('plugin:notification|is_permission_granted')) === true;
}

/** Asks the host for permission and returns its answer as given. */
export async function requestPermission(): Promise<unknown> {
  const answer = await invokeHost('plugin:notification|request_permission');
  if (answer === 'prompt' || answer === 'prompt-with-rationale') permission = 'default';
  else if (answer === 'granted') permission = 'granted';
  else permission = 'denied';
  return answer;
}

/** Shows a system notification through the host. */
export async function sendNotification(notification: { title: string; body: string }): Promise<void> {
  await invokeHost('plugin:notification|notify', {
    options: { title: notification.title, body: notification.body },
  });
}
