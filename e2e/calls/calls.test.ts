// Calls end to end in Chromium against the real service and the real media
// server: ringing with the card's countdown, answering, hearing each other,
// leaving and rejoining, ending, declining, cancelling, a ring that runs out
// on the service's clock, and a group call that keeps ringing for the one who
// has not answered.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { serviceCall } from '../browser/harness';
import {
  button,
  hearsSomebody,
  incomingCard,
  openChat,
  rigBuilt,
  startCallsRig,
  WAIT,
  type CallsRig,
  type Person,
} from './harness';

const RING_SECONDS = 900;

let rig: CallsRig;
let alice: Person;
let boris: Person;
let vera: Person;
let direct: string;

/** The lines the service added to a conversation's timeline, as shown. */
const systemLines = (page: Page) => page.locator('.ostrel-system-line > span').allTextContents();

/** Resolves once the shown timeline has a system line starting with `text`. */
const systemLine = (page: Page, text: string) =>
  page.locator('.ostrel-system-line > span', { hasText: text }).first().waitFor(WAIT);

/** The person's open calls as the service lists them. */
async function openCalls(person: Person): Promise<Array<{ id: string; status: string }>> {
  const answer = await serviceCall<Array<{ id: string; status: string }>>(rig.service, 'GET', '/v1/calls/open', {
    token: person.token,
  });
  expect(answer.status).toBe(200);
  return answer.body;
}

/** `caller` starts a call from the conversation header and waits in its room for an answer. */
async function ring(caller: Person, channelId: string): Promise<void> {
  await openChat(caller, channelId);
  await button(caller.page, 'Начать звонок').click();
  await caller.page.getByText('Ожидаем ответа', { exact: true }).waitFor(WAIT);
}

/** The person is back in the chat of the conversation, offered a new call. */
async function backInChat(person: Person, channelId: string): Promise<void> {
  await person.page.waitForURL((url) => url.searchParams.get('channelId') === channelId && url.searchParams.get('mode') === 'chat', WAIT);
  await button(person.page, 'Начать звонок').waitFor(WAIT);
}

describe.skipIf(!rigBuilt())('calls in Chromium', () => {
  beforeAll(async () => {
    rig = await startCallsRig({ ringSeconds: RING_SECONDS });
    [alice, boris, vera] = [await rig.signIn('alice'), await rig.signIn('boris'), await rig.signIn('vera')];
    direct = await rig.conversation(alice, [boris]);
  }, 300_000);

  afterAll(async () => {
    await rig?.close();
  });

  it('rings with a countdown, is answered, both hear each other, the caller leaves, rejoins and ends it', async () => {
    await ring(alice, direct);
    await button(alice.page, 'Отменить').waitFor(WAIT);

    // The card counts down from the ring time, second by second.
    const card = incomingCard(boris.page, alice);
    await card.waitFor(WAIT);
    expect(await card.getAttribute('aria-modal')).toBe('true');
    const line = card.locator('.ws-eyebrow');
    const first = (await line.textContent()) ?? '';
    expect(first).toMatch(/^Входящий звонок · 1[45]:\d\d$/);
    await boris.page.waitForFunction(
      ([selector, before]) => {
        const now = document.querySelector(selector)?.textContent ?? '';
        return now !== before && /^Входящий звонок · \d+:\d\d$/.test(now);
      },
      ['[role="dialog"] .ws-eyebrow', first] as const,
      WAIT,
    );
    expect(await card.textContent()).toContain(alice.user.displayName);

    await button(boris.page, 'Принять').click();
    await card.waitFor({ ...WAIT, state: 'detached' });
    // The answer reaches the caller: the ringing line gives way to "Завершить звонок".
    await button(alice.page, 'Завершить звонок').waitFor(WAIT);
    await alice.page.getByText('Ожидаем ответа', { exact: true }).waitFor({ ...WAIT, state: 'detached' });
    await button(boris.page, 'Покинуть').waitFor(WAIT);
    expect((await openCalls(alice)).map((call) => call.status)).toEqual(['ACTIVE']);

    // Both turn their microphones on and each hears the other.
    await button(alice.page, 'Включить микрофон').click();
    await button(boris.page, 'Включить микрофон').click();
    await hearsSomebody(boris.page);
    await hearsSomebody(alice.page);

    // Leaving keeps the call: the conversation offers to return, and returning rejoins.
    const left = alice.page.waitForRequest((request) => request.url().endsWith('/leave') && request.method() === 'POST');
    await button(alice.page, 'Покинуть').click();
    await left;
    await button(alice.page, 'Вернуться в звонок').waitFor(WAIT);
    expect((await openCalls(alice)).map((call) => call.status)).toEqual(['ACTIVE']);
    const rejoined = alice.page.waitForResponse((response) => response.url().endsWith('/rejoin'));
    await button(alice.page, 'Вернуться в звонок').click();
    expect((await rejoined).status()).toBe(200);
    await button(alice.page, 'Завершить звонок').waitFor(WAIT);
    await hearsSomebody(alice.page);

    // The caller ends it for everybody: both land in the conversation with the line about it.
    await button(alice.page, 'Завершить звонок').click();
    await backInChat(alice, direct);
    await backInChat(boris, direct);
    await systemLine(alice.page, 'Звонок завершён · ');
    await systemLine(boris.page, 'Звонок завершён · ');
    expect(await openCalls(alice)).toEqual([]);
  });

  it.each<[string, (caller: Person, callee: Person) => Promise<void>, string]>([
    [
      'the person called declines',
      async (_caller, callee) => {
        await button(callee.page, 'Отклонить').click();
      },
      'Звонок отклонён',
    ],
    [
      'the caller cancels while it rings',
      async (caller) => {
        const cancels: string[] = [];
        caller.page.on('request', (request) => {
          if (request.method() === 'POST' && /\/v1\/calls\//.test(request.url())) cancels.push(request.url().split('/').at(-1)!);
        });
        await button(caller.page, 'Отменить').click();
        await backInChat(caller, direct);
        expect(cancels).toEqual(['cancel']);
      },
      'Звонок отменён',
    ],
  ])('ends before anybody answers when %s', async (_name, answer, line) => {
    await openChat(boris, direct);
    await ring(alice, direct);
    const card = incomingCard(boris.page, alice);
    await card.waitFor(WAIT);
    await answer(alice, boris);
    await card.waitFor({ ...WAIT, state: 'detached' });
    await backInChat(alice, direct);
    await systemLine(alice.page, line);
    await systemLine(boris.page, line);
    expect(await openCalls(boris)).toEqual([]);
  });

  it('keeps ringing for a group member who has not answered while the others talk', async () => {
    const group = await rig.conversation(alice, [boris, vera]);
    await ring(alice, group);
    await incomingCard(vera.page, alice).waitFor(WAIT);
    await button(boris.page, 'Принять').click();
    await button(alice.page, 'Завершить звонок').waitFor(WAIT);

    // The call is active; vera has not answered, so her card stays and still lets her in.
    const card = incomingCard(vera.page, alice);
    expect(await card.textContent()).toContain('Групповой голосовой вызов');
    expect(await card.locator('.ws-eyebrow').textContent()).toMatch(/^Входящий звонок · /);
    expect((await openCalls(vera)).map((call) => call.status)).toEqual(['ACTIVE']);
    await button(vera.page, 'Принять').click();
    await card.waitFor({ ...WAIT, state: 'detached' });
    await button(vera.page, 'Включить микрофон').click();
    await button(alice.page, 'Включить микрофон').click();
    await hearsSomebody(vera.page);

    await button(alice.page, 'Завершить звонок').click();
    for (const person of [alice, boris, vera]) await backInChat(person, group);
  });

  // Last: the service's clock stays moved for the rest of the run.
  it('becomes a missed call when the service clock passes the end of ringing', async () => {
    await openChat(boris, direct);
    await ring(alice, direct);
    const card = incomingCard(boris.page, alice);
    await card.waitFor(WAIT);
    const moved = await serviceCall(rig.service, 'POST', '/dev/clock', { body: { advanceSeconds: RING_SECONDS + 1 } });
    expect(moved.status).toBe(200);
    await card.waitFor({ ...WAIT, state: 'detached' });
    await backInChat(alice, direct);
    await systemLine(boris.page, 'Пропущенный звонок');
    await systemLine(alice.page, 'Пропущенный звонок');
    expect(await systemLines(boris.page)).toContain('Пропущенный звонок');
    expect(await openCalls(boris)).toEqual([]);
  });
});
