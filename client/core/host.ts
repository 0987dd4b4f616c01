/**
 * The desktop host injects one frozen bridge object into every page it serves,
 * before any page script runs. Its presence is the one test for running inside
 * the host; browsers never have it.
 */
export interface HostBridge {
  invoke(cmd: string, args?: Record<string, unknown>, options?: Record<string, unknown>): Promise<unknown>;
  /** Page-side receiver for messages the host sends during a call. */
  readonly Channel?: new (onMessage?: (message: unknown) => void) => unknown;
}

declare global {
  interface Window {
    __OSTREL_HOST__?: HostBridge;
  }
}

/** A host command failed; the host answers failures with plain text. */
export class HostCommandError extends Error {
  override name = 'HostCommandError';
  readonly command: string;

  constructor(command: string, detail: unknown) {
    super(typeof detail === 'string' ? detail : detail instanceof Error ? detail.message : String(detail));
    this.command = command;
  }
}

function bridge(): HostBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__OSTREL_HOST__;
}

/** Whether this page runs inside the desktop host. Asked at the moment it matters. */
export function hasHostBridge(): boolean {
  return bridge() != null;
}

/** Sends a command to the host. Fails with `HostCommandError`, also when there is no host. */
export async function invokeHost<T = unknown>(
  cmd: string,
  args?: Record<string, unknown>,
  options?: Record<string, unknown>,
): Promise<T> {
  const host = bridge();
  if (!host) throw new HostCommandError(cmd, 'not running inside the desktop host');
  try {
    return (await host.invoke(cmd, args, options)) as T;
  } catch (error) {
    throw new HostCommandError(cmd, error);
  }
}

/** The host's notification operations, loaded on first use so that browsers never fetch them. */
export function loadHostNotifications() {
  return import('./hostNotifications');
}

/** The host's updater operations, loaded on first use so that browsers never fetch them. */
export function loadHostUpdater() {
  return import('./hostUpdater');
}

/** The host's process operations, loaded on first use. */
export function loadHostProcess() {
  return import('./hostProcess');
}
