import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { hasHostBridge, HostCommandError, invokeHost, loadHostNotifications } from './host';

/** A stand-in for the desktop host's bridge: answers commands from a table. */
function installBridge(answers: Record<string, unknown[]>) {
  const invoke = vi.fn(async (cmd: string) => {
    const queue = answers[cmd];
    if (!queue?.length) throw `command ${cmd} not allowed`;
    return queue.shift();
  });
  window.__OSTREL_HOST__ = Object.freeze({ invoke });
  return invoke;
}

/** Each test is a freshly loaded document inside the host. */
async function freshDocument() {
  vi.resetModules();
  return (await import('./host')).loadHostNotifications();
}

beforeEach(() => {
  delete window.__OSTREL_HOST__;
});
afterEach(() => {
  delete window.__OSTREL_HOST__;
});

describe('host bridge', () => {
  it('is detected only by the injected object', () => {
    expect(hasHostBridge()).toBe(false);
    installBridge({});
    expect(hasHostBridge()).toBe(true);
  });

  it('sends nothing without a host and wraps the host text failures', async () => {
    await expect(invokeHost('plugin:process|restart')).rejects.toBeInstanceOf(HostCommandError);
    installBridge({});
    const failure = await invokeHost('plugin:process|exit').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(HostCommandError);
    expect(failure).toMatchObject({ command: 'plugin:process|exit', message: 'command plugin:process|exit not allowed' });
  });

  it('loads the notification operations on demand', async () => {
    const module = await loadHostNotifications();
    expect(typeof module.isPermissionGranted).toBe('function');
  });
});

describe('host notifications', () => {
  it('answer false at start without calling the host, then true after a grant without calling it', async () => {
    const invoke = installBridge({ 'plugin:notification|request_permission': ['granted'] });
    const notifications = await freshDocument();
    expect(notifications.hostNotificationPermission()).toBe('denied');
    await expect(notifications.isPermissionGranted()).resolves.toBe(false);
    expect(invoke).not.toHaveBeenCalled();

    await expect(notifications.requestPermission()).resolves.toBe('granted');
    await expect(notifications.isPermissionGranted()).resolves.toBe(true);
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(['plugin:notification|request_permission']);
  });

  it.each(['prompt', 'prompt-with-rationale'])('after "%s" the next check asks the host', async (answer) => {
    const invoke = installBridge({
      'plugin:notification|request_permission': [answer],
      'plugin:notification|is_permission_granted': [true, null],
    });
    const notifications = await freshDocument();
    await expect(notifications.requestPermission()).resolves.toBe(answer);
    expect(notifications.hostNotificationPermission()).toBe('default');
    await expect(notifications.isPermissionGranted()).resolves.toBe(true);
    await expect(notifications.isPermissionGranted()).resolves.toBe(false);
    expect(invoke).toHaveBeenCalledTimes(3);
  });

  it.each([
    ['denied', 'denied'],
    ['granted', 'granted'],
    ['something else', 'denied'],
  ])('an answer "%s" sets the page permission to "%s"', async (answer, state) => {
    installBridge({ 'plugin:notification|request_permission': [answer] });
    const notifications = await freshDocument();
    await notifications.requestPermission();
    expect(notifications.hostNotificationPermission()).toBe(state);
  });

  it('a new document starts at "denied" again', async () => {
    installBridge({ 'plugin:notification|request_permission': ['granted'] });
    await (await freshDocument()).requestPermission();
    const next = await freshDocument();
    expect(next.hostNotificationPermission()).toBe('denied');
  });

  it('sends the title and body, also with an empty body', async () => {
    const invoke = installBridge({ 'plugin:notification|notify': [null, null] });
    const notifications = await freshDocument();
    await notifications.sendNotification({ title: 'Новое сообщение', body: 'Привет' });
    await notifications.sendNotification({ title: 'Звонок', body: '' });
    expect(invoke.mock.calls).toEqual([
      ['plugin:notification|notify', { options: { title: 'Новое сообщение', body: 'Привет' } }, undefined],
      ['plugin:notification|notify', { options: { title: 'Звонок', body: '' } }, undefined],
    ]);
  });

  it('passes a refused command on as a failure', async () => {
    installBridge({});
    const notifications = await freshDocument();
    await expect(notifications.requestPermission()).rejects.toBeInstanceOf(Error);
  });
});
