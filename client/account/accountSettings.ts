// The account settings pane's service calls and the small rules it shows by.
import { api } from '../core/api';

/** One sign-in session of the account. */
export interface AuthSession {
  id: string;
  userAgent?: string | null;
  lastSeenAt: string;
}

/** The device a session was opened on, by the first rule that matches its user agent. */
export function sessionDevice(userAgent: string | null | undefined): string {
  if (!userAgent) return 'Неизвестное устройство';
  if (userAgent.includes('Windows')) return 'Windows';
  if (userAgent.includes('Mac')) return 'macOS';
  if (userAgent.includes('Android')) return 'Android';
  if (userAgent.includes('iPhone')) return 'iPhone';
  return 'Веб-браузер';
}

/** "Активность: " with the time in the local date and time format. */
export function sessionActivity(lastSeenAt: string): string {
  return `Активность: ${new Date(lastSeenAt).toLocaleString('ru-RU').replace(/[\u202f\u00a0]/g, ' ')}`;
}

export interface DeviceOption {
  value: string;
  label: string;
}

/**
 * The options of a device choice: the system device first, then every device
 * of the kind but the "default" entry, labelled by the platform or numbered.
 */
export function deviceOptions(
  devices: readonly Pick<MediaDeviceInfo, 'deviceId' | 'kind' | 'label'>[],
  kind: 'audioinput' | 'audiooutput',
): DeviceOption[] {
  const system = kind === 'audioinput' ? 'Системный' : 'Системное';
  const numbered = kind === 'audioinput' ? 'Микрофон ' : 'Устройство ';
  const listed = devices.filter((device) => device.kind === kind && device.deviceId !== 'default');
  return [
    { value: 'default', label: system },
    ...listed.map((device, index) => ({ value: device.deviceId, label: device.label || `${numbered}${index + 1}` })),
  ];
}

export function readSessions(answer: unknown): AuthSession[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (entry): entry is AuthSession =>
      entry !== null && typeof entry === 'object' && typeof entry.id === 'string' && typeof entry.lastSeenAt === 'string',
  );
}

export const loadSessions = async () => readSessions(await api('/auth/sessions'));

export const endSession = (id: string) => api(`/auth/sessions/${encodeURIComponent(id)}`, { method: 'DELETE' });

export const updateProfile = (change: { displayName: string } | { avatarAssetId: string | null }) =>
  api('/me', { method: 'PATCH', body: JSON.stringify(change) });

/** What proves the account's owner again before a protected change: the password or an app code. */
export type Reauthentication = { password: string } | { totpCode: string } | Record<string, never>;

export const REAUTHENTICATION_REQUIRED = 'REAUTHENTICATION_REQUIRED';

export async function startTwoFactorSetup(proof: Reauthentication = {}): Promise<{ secret: string }> {
  const answer = await api<{ secret?: unknown }>('/auth/2fa/setup', { method: 'POST', body: JSON.stringify(proof) });
  if (typeof answer?.secret !== 'string') throw new Error('Некорректный ответ сервера');
  return { secret: answer.secret };
}

export const confirmTwoFactor = (code: string) =>
  api('/auth/2fa/confirm', { method: 'POST', body: JSON.stringify({ code }) });

export const requestEmailCode = (email: string, proof: Reauthentication = {}) =>
  api('/auth/email/request', { method: 'POST', body: JSON.stringify({ email, ...proof }) });

export const confirmEmail = (email: string, code: string) =>
  api('/auth/email/confirm', { method: 'POST', body: JSON.stringify({ email, code }) });
