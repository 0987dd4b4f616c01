// Presence end to end: the service tells a friend when somebody's last
// connection closes (after a short grace period, set for this run) and when
// they come back; the friends list follows without a reload.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { webUrl } from '../browser/harness';
import { rigBuilt, startCallsRig, WAIT, type CallsRig, type Person } from './harness';

let rig: CallsRig;
let alice: Person;

/** The row of a friend in the friends list shown. */
const friendRow = (page: Page, name: string) => page.locator('li.ws-person', { hasText: name });

/** Resolves once the friend's row reads `text` under the name. */
const reads = (page: Page, name: string, text: string) =>
  friendRow(page, name).locator('small', { hasText: new RegExp(`^${text}$`) }).waitFor(WAIT);

/** The colour of the friend's presence dot, as the token it is painted with. */
async function dotColour(page: Page, name: string): Promise<string> {
  return friendRow(page, name)
    .locator('.ws-presence')
    .first()
    .evaluate((dot) => {
      const probe = (token: string) => {
        const sample = document.createElement('span');
        sample.style.color = `var(${token})`;
        document.body.append(sample);
        const colour = getComputedStyle(sample).color;
        sample.remove();
        return colour;
      };
      const shown = getComputedStyle(dot).backgroundColor;
      return ['--green', '--red', '--orange', '--muted'].find((token) => probe(token) === shown) ?? shown;
    });
}

describe.skipIf(!rigBuilt())('presence in the friends list', () => {
  beforeAll(async () => {
    rig = await startCallsRig({ serviceEnv: { OSTREL_GATEWAY_PRESENCE_GRACE_MS: '300' } });
    alice = await rig.signIn('alice');
    await alice.page.goto(webUrl('/app/?mode=friends'));
    await alice.page.getByRole('tab', { name: 'Все', exact: true }).click();
  }, 300_000);

  afterAll(async () => {
    await rig?.close();
  });

  it('shows a friend going away when their page closes and coming back when they sign in again', async () => {
    const name = 'Борис Ветров';
    const first = await rig.signIn('boris');
    await reads(alice.page, name, 'В сети');
    expect(await dotColour(alice.page, name)).toBe('--green');

    await first.context.close();
    await reads(alice.page, name, 'Не в сети');
    expect(await dotColour(alice.page, name)).toBe('--red');
    // The "В сети" filter leaves out who is away.
    await alice.page.getByRole('tab', { name: 'В сети', exact: true }).click();
    await friendRow(alice.page, name).waitFor({ ...WAIT, state: 'detached' });
    await friendRow(alice.page, 'Вера Соколова').waitFor({ ...WAIT, state: 'detached' });

    await rig.signIn('boris');
    await friendRow(alice.page, name).waitFor(WAIT);
    await reads(alice.page, name, 'В сети');
    await alice.page.getByRole('tab', { name: 'Все', exact: true }).click();
    expect(await dotColour(alice.page, name)).toBe('--green');
  });
});
