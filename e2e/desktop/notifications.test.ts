// System notifications inside the desktop host: a message from another person
// becomes a desktop notification while the window is minimised, and none is
// shown while the window is on screen. A window manager minimises the window
// as a user would, and a small notification server on the session's private
// bus records what the host sends.
import { existsSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { accountViaApi, tokenViaApi, type TestUser } from '../browser/flows';
import { serviceBinary, serviceCall, type RunningService } from '../browser/harness';
import { fakeNotificationsBin, hostBin, startDesktopRig, waitFor, watchNotifications, type DesktopRig, type ShownNotification } from './harness';

const ready =
  existsSync(serviceBinary()) && existsSync(hostBin) && fakeNotificationsBin !== '' && ['/usr/bin/openbox', '/usr/bin/xdotool'].every(existsSync);

describe.skipIf(!ready)('system notifications in the desktop host', () => {
  let rig: DesktopRig;
  let service: RunningService;
  let shown: () => ShownNotification[];

  beforeAll(async () => {
    rig = await startDesktopRig();
    service = rig.service;
    shown = await watchNotifications(rig.desktop.spawnHelper(fakeNotificationsBin, []));
    await rig.desktop.manageWindows();
  }, 180_000);

  afterAll(() => rig?.close());

  it('shows a message as a notification while the window is minimised, and nothing while it is shown', async () => {
    const reader = await accountViaApi(service);
    const writer: TestUser = await accountViaApi(service);
    const [readerToken, writerToken] = [await tokenViaApi(service, reader), await tokenViaApi(service, writer)];
    const me = await serviceCall<{ id: string }>(service, 'GET', '/v1/me', { token: readerToken });
    const page = await rig.signIn(reader);
    await page.getByRole('navigation', { name: 'Сообщества' }).waitFor();
    // Inside the host each start asks again; the person agrees.
    const prompt = page.getByRole('button', { name: 'Включить системные уведомления' });
    await prompt.click();
    await prompt.waitFor({ state: 'detached' });
    const made = await serviceCall<{ id: string }>(service, 'POST', '/v1/conversations', {
      token: writerToken,
      body: { participantIds: [me.body.id] },
    });
    expect(made.status, JSON.stringify(made.body)).toBeLessThan(300);

    // The service's notification makes the workspace reload its conversations, in the same turn
    // in which a system notification would be shown.
    const send = async (content: string, on: Page) => {
      const reloaded = on.waitForRequest((request) => request.url().endsWith('/v1/conversations'), { timeout: 60000 });
      const sent = await serviceCall(service, 'POST', `/v1/channels/${made.body.id}/messages`, {
        token: writerToken,
        body: { clientId: crypto.randomUUID(), content },
      });
      expect(sent.status, JSON.stringify(sent.body)).toBeLessThan(300);
      await reloaded;
    };
    const visibility = () => page.evaluate(() => document.visibilityState);

    await send('Ты здесь?', page);
    expect(shown()).toEqual([]);

    rig.desktop.setMinimized(true);
    await waitFor('the page to read as hidden', async () => ((await visibility()) === 'hidden' ? true : undefined), 20000);
    await send('Напиши, как вернёшься', page);
    await waitFor('the notification', () => (shown().length > 0 ? true : undefined), 20000);
    // The interface attaches no action inside the host.
    expect(shown()).toEqual([
      { id: 1, appName: 'Ostrel', summary: writer.displayName, body: 'Напиши, как вернёшься', actions: [], desktopEntry: 'app.ostrel.desktop' },
    ]);

    rig.desktop.setMinimized(false);
    await waitFor('the page to read as visible', async () => ((await visibility()) === 'visible' ? true : undefined), 20000);
    await send('Вижу, ты тут', page);
    expect(shown()).toHaveLength(1);
  });
});
