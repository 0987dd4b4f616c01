// Messages typed by three people in Chromium while the service is killed and
// started again and the gateway's connections are cut: afterwards the
// channel's history must hold every message exactly once, each author's in the
// order they were typed. The end-to-end suite runs it small; the benchmark runs
// it at full size and prints the counts.
import type { Page } from 'playwright-core';
import { accountViaApi, signIn, tokenViaApi, uniqueUser } from './flows';
import { origins, serviceCall, webUrl, type BrowserRig } from './harness';

export interface FaultRunOptions {
  /** Messages each of the three people types. */
  perPerson: number;
  /** Time between two kills of the service. */
  killEveryMs: number;
  /** How long the service stays down after a kill. */
  downMs: number;
  log?: (line: string) => void;
}

export interface FaultRunResult {
  typed: number;
  stored: number;
  lost: string[];
  duplicated: string[];
  /** Authors whose messages were stored in another order than typed. */
  outOfOrder: string[];
  kills: number;
  cuts: number;
  ms: number;
}

interface Writer {
  handle: string;
  token: string;
  page: Page;
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export async function runFaultInjection(rig: BrowserRig, options: FaultRunOptions): Promise<FaultRunResult> {
  const { service, proxy } = rig;
  const log = options.log ?? (() => undefined);
  const call = async <T>(token: string, method: string, path: string, body?: unknown) => {
    const answer = await serviceCall<T>(service, method, path, { token, body });
    if (answer.status >= 300) throw new Error(`${method} ${path}: ${answer.status} ${JSON.stringify(answer.body)}`);
    return answer.body;
  };

  const writers: Writer[] = [];
  for (let i = 0; i < 3; i += 1) {
    const user = await accountViaApi(service, uniqueUser());
    const token = await tokenViaApi(service, user);
    const page = await rig.newPage({ viewport: { width: 1280, height: 860 } });
    await page.goto(webUrl('/login/'));
    await signIn(page, service, user);
    writers.push({ handle: user.handle, token, page });
  }
  const owner = writers[0]!;
  const communityId = (await call<{ id: string }>(owner.token, 'POST', '/v1/communities', { name: 'Проверка связи' })).id;
  for (const other of writers.slice(1)) {
    await call(owner.token, 'POST', `/v1/communities/${communityId}/members/by-username`, { username: other.handle });
  }
  const channelId = (await call<{ id: string }>(owner.token, 'POST', `/v1/communities/${communityId}/channels`, { name: 'поток', kind: 'TEXT' })).id;
  for (const writer of writers) {
    await writer.page.goto(webUrl(`/app/?communityId=${communityId}&channelId=${channelId}&mode=chat`));
    await writer.page.getByLabel('Текст сообщения').waitFor();
    await writer.page.getByText('На связи').waitFor({ timeout: 30000 });
  }

  const started = Date.now();
  let typing = true;
  let kills = 0;
  let cuts = 0;
  const apiHost = new URL(origins.apiOrigin).host;
  // Kills the service at a steady pace, and between kills cuts every open
  // connection to the API origin once (the gateway's among them).
  const chaos = (async () => {
    while (typing) {
      await sleep(options.killEveryMs / 2);
      if (!typing) break;
      proxy.setDown(apiHost, true);
      proxy.setDown(apiHost, false);
      cuts += 1;
      await sleep(options.killEveryMs / 2);
      if (!typing) break;
      await service.halt('SIGKILL');
      kills += 1;
      log(`killed the service (${kills})`);
      await sleep(options.downMs);
      await service.resume();
    }
  })();

  const typed = (writer: Writer, i: number) => `${writer.handle} ${String(i).padStart(5, '0')}`;
  try {
    await Promise.all(
      writers.map(async (writer) => {
        const box = writer.page.getByLabel('Текст сообщения');
        for (let i = 0; i < options.perPerson; i += 1) {
          await box.fill(typed(writer, i));
          await box.press('Enter');
          await sleep(10 + Math.random() * 40);
        }
      }),
    );
  } finally {
    typing = false;
    await chaos;
  }
  log(`typed ${options.perPerson * 3} messages in ${Date.now() - started} ms; waiting for the outboxes`);

  // Every page has sent what waited once nothing is marked as waiting.
  for (const writer of writers) {
    await writer.page.getByText('ожидает отправки').first().waitFor({ state: 'detached', timeout: 180000 });
  }

  const stored: { content: string; sequence: number }[] = [];
  for (let after = 0; ; ) {
    const page = await call<{ content: string; sequence: number }[]>(owner.token, 'GET', `/v1/channels/${channelId}/messages?afterSequence=${after}&limit=100`);
    if (page.length === 0) break;
    stored.push(...page);
    after = page.at(-1)!.sequence;
  }
  const counts = new Map<string, number>();
  for (const message of stored) counts.set(message.content, (counts.get(message.content) ?? 0) + 1);
  const lost: string[] = [];
  const outOfOrder: string[] = [];
  for (const writer of writers) {
    const expected = Array.from({ length: options.perPerson }, (_, i) => typed(writer, i));
    lost.push(...expected.filter((text) => !counts.has(text)));
    const mine = stored.filter((message) => message.content.startsWith(`${writer.handle} `)).map((message) => message.content);
    const firsts = mine.filter((text, index) => mine.indexOf(text) === index);
    if (firsts.join('\n') !== expected.filter((text) => counts.has(text)).join('\n')) outOfOrder.push(writer.handle);
  }
  const duplicated = [...counts].filter(([, count]) => count > 1).map(([text]) => text);
  return {
    typed: options.perPerson * 3,
    stored: stored.length,
    lost,
    duplicated,
    outOfOrder,
    kills,
    cuts,
    ms: Date.now() - started,
  };
}
