import { invokeHost } from './host';

/** An update the host found: a handle (`rid`) to the release held in the host. */
export interface HostUpdate {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string;
  rawJson: Record<string, unknown>;
}

function isUpdate(value: unknown): value is HostUpdate {
  if (typeof value !== 'object' || value === null) return false;
  const record = value as Record<string, unknown>;
  return typeof record.rid === 'number' && typeof record.version === 'string';
}

/** Asks the host for a newer release; null when there is none. */
export async function checkForUpdate(): Promise<HostUpdate | null> {
  const answer = await invokeHost('plugin:updater|check');
  return isUpdate(answer) ? answer : null;
}

/**
 * Downloads, verifies and installs the update. The host reports progress on
 * a channel; nothing here listens to it.
 */
export async function downloadAndInstall(update: HostUpdate): Promise<void> {
  const Channel = window.__OSTREL_HOST__?.Channel;
  await invokeHost('plugin:updater|download_and_install', {
    rid: update.rid,
    ...(Channel ? { onEvent: new Channel() } : {}),
  });
}

/** Releases the host's handle to an update that is not installed. */
export async function releaseUpdate(update: HostUpdate): Promise<void> {
  await invokeHost('plugin:resources|close', { rid: update.rid });
}
