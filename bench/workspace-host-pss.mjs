// Prints the desktop host's memory with a loaded workspace: the summed PSS of
// the host process and every process under it (the engine's helpers), once
// the user is signed in and a community channel of 50 messages is open, with
// a handful of conversations and channels in the lists. Target: <= 200 MB.
// Runs the real service on free ports and the host under a private X display.
// Prints only; asserts nothing.
// Usage: node bench/workspace-host-pss.mjs [--messages N]   (OSTREL_HOST_BIN, OSTREL_SERVICE_BIN as for the tests)
// The page is driven with plain DOM calls: the engine's Chromium 102 lacks
// what playwright's visibility checks call.
import { browserHarness, desktopHarness, flows, otherEngineProcesses, pssByProcess, sleep, treePssKb } from './lib.mjs';

const TARGET_MB = 200;
const messagesArg = process.argv.indexOf('--messages');
const MESSAGES = messagesArg > 0 ? Number(process.argv[messagesArg + 1]) : 50;
const SETTLE_MS = 5000;

async function call(service, token, method, path, body) {
  const answer = await browserHarness.serviceCall(service, method, path, { token, body });
  if (answer.status >= 300) throw new Error(`${method} ${path}: ${answer.status} ${JSON.stringify(answer.body)}`);
  return answer.body;
}

async function account(service, n) {
  const handle = `bench_${Date.now().toString(36)}_${n}`;
  const user = await flows.accountViaApi(service, { handle, email: `${handle}@example.com`, displayName: `Участник ${n}` });
  const token = await flows.tokenViaApi(service, user);
  const me = await call(service, token, 'GET', '/v1/me');
  return { ...user, token, id: me.id };
}

// more engine flags to compare against the host's own, e.g. OSTREL_BENCH_ENGINE_FLAGS='--js-flags=--lite-mode'
const engineFlags = (process.env.OSTREL_BENCH_ENGINE_FLAGS ?? '').split(' ').filter(Boolean);
const rig = await desktopHarness.startDesktopRig({ engineFlags });
const service = rig.service;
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

  const page = await rig.connect();
  // the same process tree on the sign-in page, for comparison
  await page.waitForFunction(() => document.querySelector('#login') !== null, undefined, { timeout: 60000 });
  await sleep(SETTLE_MS);
  const signInPage = treePssKb(rig.desktop.hostProcesses());

  // sign in through the form (the refresh cookie lands in the host's profile), then open the channel
  await flows.signIn(page, service, me, undefined, { oldEngine: true });
  await page.goto(`ostrel://app/app/?communityId=${community.id}&channelId=${channel.id}&mode=chat`);
  const expected = MESSAGES > 0 ? `Сообщение номер ${MESSAGES}:` : 'общий';
  await page.waitForFunction(
    (text) => document.querySelector('.ws-tree') !== null && document.body.innerText.includes(text),
    expected,
    { timeout: 60000 },
  );
  await sleep(SETTLE_MS);

  const roots = rig.desktop.hostProcesses();
  if (roots.length === 0) throw new Error('the host has ended');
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
  console.log(
    `  by process (MB, anonymous/file/shared memory): ${pssByProcess(roots)
      .map((row) => `${row.type} ${mb(row.kb)} (${mb(row.anonKb)}/${mb(row.fileKb)}/${mb(row.shmemKb)})`)
      .join(', ')}`,
  );
  const heap = await page.context().newCDPSession(page).then((cdp) => cdp.send('Runtime.getHeapUsage'));
  console.log(`  page script heap: ${mb(heap.usedSize / 1024)} MB used of ${mb(heap.totalSize / 1024)} MB`);
  const sharing = otherEngineProcesses(roots);
  if (sharing > 0) console.log(`  note: ${sharing} other processes on this machine share the engine's library, so the PSS above reads low`);
  console.log(`  PSS: ${mb(last.kb)} MB (target <= ${TARGET_MB} MB: ${last.kb / 1024 <= TARGET_MB ? 'met' : 'NOT met'})`);
} finally {
  await rig.close();
}
