// Prints the desktop host's memory with a loaded workspace: the summed PSS of
// the host process and every process under it (the engine's helpers), once
// the user is signed in and a community channel of 50 messages is open, with
// a handful of conversations and channels in the lists. Target: <= 280 MB.
// Runs the real service on free ports and the host under a private X display.
// Prints only; asserts nothing.
// Usage: node bench/workspace-host-pss.mjs [--messages N]   (OSTREL_HOST_BIN, OSTREL_SERVICE_BIN as for the tests)
// The page is driven with plain DOM calls: the engine's Chromium 102 lacks
// what playwright's visibility checks call.
import { readdirSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { runnerImport } from 'vite';
import { repoRoot } from './lib.mjs';

const TARGET_MB = 280;
const messagesArg = process.argv.indexOf('--messages');
const MESSAGES = messagesArg > 0 ? Number(process.argv[messagesArg + 1]) : 50;
const SETTLE_MS = 5000;
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const load = async (path) => (await runnerImport(resolve(repoRoot, path))).module;

const browserHarness = await load('e2e/browser/harness.ts');
const desktopHarness = await load('e2e/desktop/harness.ts');
const { startService, startOriginProxy, proxyRoutes, serviceCall, latestMail, codeOf } = browserHarness;
const { DesktopSession, waitFor } = desktopHarness;

const PASSWORD = 'bench-password-42';

async function account(service, n) {
  const handle = `bench_${Date.now().toString(36)}_${n}`;
  const user = { handle, email: `${handle}@example.com`, displayName: `Участник ${n}` };
  const registered = await serviceCall(service, 'POST', '/v1/auth/register', { body: { ...user, password: PASSWORD } });
  if (registered.status >= 300) throw new Error(`register: ${JSON.stringify(registered.body)}`);
  if (registered.body?.verificationRequired) {
    const code = codeOf(await latestMail(service, user.email));
    await serviceCall(service, 'POST', '/v1/auth/verify-email', { body: { email: user.email, code } });
  }
  let login = await serviceCall(service, 'POST', '/v1/auth/login', { body: { login: handle, password: PASSWORD } });
  if (login.body?.challengeId) {
    const code = codeOf(await latestMail(service, user.email));
    login = await serviceCall(service, 'POST', '/v1/auth/login/device', {
      body: { challengeId: login.body.challengeId, code },
    });
  }
  return { ...user, token: login.body.accessToken, id: login.body.user?.id };
}

async function call(service, token, method, path, body) {
  const answer = await serviceCall(service, method, path, { token, body });
  if (answer.status >= 300) throw new Error(`${method} ${path}: ${answer.status} ${JSON.stringify(answer.body)}`);
  return answer.body;
}

/** Summed PSS (kB) of a process and all its descendants. */
function treePssKb(rootPids) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(name), ppid);
    } catch {
      // ended meanwhile
    }
  }
  const members = new Set(rootPids);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, ppid] of parents) {
      if (!members.has(pid) && members.has(ppid)) {
        members.add(pid);
        grew = true;
      }
    }
  }
  let total = 0;
  for (const pid of members) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      total += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
    } catch {
      // ended meanwhile
    }
  }
  return { kb: total, processes: members.size };
}

class ProxiedDesktopSession extends DesktopSession {
  constructor(proxyPort) {
    super();
    this.proxyPort = proxyPort;
  }

  env() {
    return {
      ...super.env(),
      QTWEBENGINE_CHROMIUM_FLAGS: `--proxy-server=http://127.0.0.1:${this.proxyPort} --proxy-bypass-list=<-loopback>`,
    };
  }
}

const service = await startService();
const proxy = await startOriginProxy(proxyRoutes(service));
const desktop = new ProxiedDesktopSession(proxy.port);
let browser;
try {
  // a user with friends' conversations and a community of several channels, one with 50 messages
  const me = await account(service, 0);
  const others = [];
  for (let n = 1; n <= 4; n += 1) others.push(await account(service, n));
  const community = await call(service, me.token, 'POST', '/v1/communities', { name: 'Замер памяти' });
  for (const name of ['новости', 'общий', 'вопросы']) {
    await call(service, me.token, 'POST', `/v1/communities/${community.id}/channels`, { name, kind: 'TEXT', isPrivate: false });
  }
  await call(service, me.token, 'POST', `/v1/communities/${community.id}/channels`, { name: 'голос', kind: 'VOICE', isPrivate: false });
  const detail = await call(service, me.token, 'GET', `/v1/communities/${community.id}`);
  const channel = detail.channels.find((entry) => entry.name === 'общий');
  for (let i = 0; i < MESSAGES; i += 1) {
    await call(service, me.token, 'POST', `/v1/channels/${channel.id}/messages`, {
      clientId: crypto.randomUUID(),
      content: `Сообщение номер ${i + 1}: немного текста, чтобы строка была похожа на настоящую.`,
    });
  }
  for (const other of others) {
    await call(service, me.token, 'POST', `/v1/friend-requests/${other.id}`);
    const requests = await call(service, other.token, 'GET', '/v1/friend-requests');
    const incoming = requests.find((entry) => entry.direction === 'INCOMING');
    if (incoming) await call(service, other.token, 'PATCH', `/v1/friend-requests/${incoming.id}`, { accept: true });
    const conversation = await call(service, other.token, 'POST', '/v1/conversations', { participantIds: [me.id] });
    if (MESSAGES > 0) {
      await call(service, other.token, 'POST', `/v1/channels/${conversation.id}/messages`, {
        clientId: crypto.randomUUID(),
        content: `Привет от ${other.displayName}`,
      });
    }
  }

  await desktop.start();
  const connection = await desktop.connect();
  browser = connection.browser;
  const page = connection.page;
  // the same process tree on the sign-in page, for comparison
  await page.waitForFunction(() => document.querySelector('#login') !== null, undefined, { timeout: 60000 });
  await sleep(SETTLE_MS);
  const signInPage = treePssKb(desktop.hostProcesses());

  // sign in from the page itself (the refresh cookie lands in the host's profile), then open the channel
  const signedIn = await page.evaluate(
    async ({ api, login, password }) => {
      const answer = await fetch(`${api}/v1/auth/login`, {
        method: 'POST',
        credentials: 'include',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ login, password }),
      });
      return { status: answer.status, body: await answer.json() };
    },
    { api: browserHarness.origins.apiOrigin, login: me.handle, password: PASSWORD },
  );
  if (signedIn.body?.challengeId) {
    const code = codeOf(await latestMail(service, me.email));
    await page.evaluate(
      async ({ api, challengeId, code }) => {
        await fetch(`${api}/v1/auth/login/device`, {
          method: 'POST',
          credentials: 'include',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ challengeId, code }),
        });
      },
      { api: browserHarness.origins.apiOrigin, challengeId: signedIn.body.challengeId, code },
    );
  }
  await page.goto(`ostrel://app/app/?communityId=${community.id}&channelId=${channel.id}&mode=chat`);
  const expected = MESSAGES > 0 ? `Сообщение номер ${MESSAGES}:` : 'общий';
  await page.waitForFunction(
    (text) => document.querySelector('.ws-tree') !== null && document.body.innerText.includes(text),
    expected,
    { timeout: 60000 },
  );
  await sleep(SETTLE_MS);

  const roots = desktop.hostProcesses();
  await waitFor('the host process', () => (roots.length > 0 ? true : undefined));
  const samples = [];
  for (let i = 0; i < 3; i += 1) {
    samples.push(treePssKb(roots));
    await sleep(1000);
  }
  const last = samples.at(-1);
  const mb = (kb) => (kb / 1024).toFixed(1);
  console.log(`workspace in the desktop host (signed in, community channel of ${MESSAGES} messages open, 4 friends and conversations)`);
  console.log(`  processes counted: ${last.processes}`);
  console.log(`  PSS on the sign-in page before signing in: ${mb(signInPage.kb)} MB`);
  console.log(`  PSS samples (MB): ${samples.map((sample) => mb(sample.kb)).join(', ')}`);
  console.log(`  PSS: ${mb(last.kb)} MB (target <= ${TARGET_MB} MB: ${last.kb / 1024 <= TARGET_MB ? 'met' : 'NOT met'})`);
} finally {
  await browser?.close().catch(() => undefined);
  await desktop.stop().catch(() => undefined);
  await proxy.close();
  await service.stop();
}
