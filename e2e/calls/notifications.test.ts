// Browser notifications while the page is shown: with the permission granted
// the prompt stays away, and a message from another user (which the service
// announces as a notification) shows nothing, because the page is visible.
import { randomUUID } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { serviceCall, webUrl } from '../browser/harness';
import { rigBuilt, startCallsRig, WAIT, type CallsRig, type Person } from './harness';

let rig: CallsRig;
let alice: Person;
let boris: Person;

/** Records every notification the page constructs, keeping the browser's own. */
function recordNotifications(): void {
  const shown: Array<{ title: string; body?: string }> = [];
  (window as unknown as { shownNotifications: typeof shown }).shownNotifications = shown;
  window.Notification = new Proxy(window.Notification, {
    construct(target, args: [string, NotificationOptions?]) {
      shown.push({ title: args[0], body: args[1]?.body });
      return Reflect.construct(target, args);
    },
  });
}

describe.skipIf(!rigBuilt())('browser notifications', () => {
  beforeAll(async () => {
    rig = await startCallsRig();
    boris = await rig.signIn('boris');
    alice = await rig.signIn('alice', { permissions: ['notifications'] });
    await alice.context.addInitScript(recordNotifications);
    await alice.page.goto(webUrl('/app/?mode=friends'));
    await alice.page.getByRole('heading', { name: 'Друзья' }).waitFor(WAIT);
  }, 300_000);

  afterAll(async () => {
    await rig?.close();
  });

  it('asks nothing once granted and shows nothing for a message while the page is visible', async () => {
    expect(await alice.page.evaluate(() => [document.visibilityState, Notification.permission])).toEqual(['visible', 'granted']);
    expect(await alice.page.getByText('Включить системные уведомления').count()).toBe(0);

    const chat = await rig.conversation(boris, [alice]);
    // Only the service's notification makes the friends screen reload the friends, in the same
    // turn in which a system notification would be shown.
    const reloaded = alice.page.waitForRequest((request) => request.url().endsWith('/v1/friends'), WAIT);
    const sent = await serviceCall(rig.service, 'POST', `/v1/channels/${chat}/messages`, {
      token: boris.token,
      body: { clientId: randomUUID(), content: 'Привет, ты здесь?' },
    });
    expect(sent.status, JSON.stringify(sent.body)).toBeLessThan(300);
    await reloaded;
    expect(await alice.page.evaluate(() => (window as unknown as { shownNotifications: unknown[] }).shownNotifications)).toEqual([]);
  });
});
