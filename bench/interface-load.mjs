// Prints the gzipped JavaScript that the pages /login/ and /app/ load in
// Chromium on a direct load (every script response, compressed with gzip -9):
// /login/ for a visitor, until the sign-in form shows; /app/ for a signed-in
// user without communities, until the workspace's first screen (the friends
// list) shows. Both then wait for the scripts to settle, so chunks asked for
// right after the first screen count as well.
// Targets: /login/ <= 150 KiB, /app/ <= 150 KiB.
// Usage: node bench/interface-load.mjs [--chunks]  (--chunks lists every script)
import { gzipSync } from 'node:zlib';
import { browserHarness, flows } from './lib.mjs';

const TARGET_KIB = { '/login/': 150, '/app/': 150 };
const LIST_CHUNKS = process.argv.includes('--chunks');
/** How long no new script may be asked for before the load counts as settled. */
const QUIET_MS = 1500;

/** Records the script responses of `page` and waits for them to settle. */
function recordScripts(page) {
  const bodies = new Map();
  const pending = new Set();
  let lastRequest = Date.now();
  page.on('request', (request) => {
    if (request.resourceType() === 'script') lastRequest = Date.now();
  });
  page.on('response', (response) => {
    if (response.request().resourceType() !== 'script' || !response.ok()) return;
    const body = response.body().then(
      (bytes) => void bodies.set(response.url(), bytes),
      () => undefined, // a body dropped by a navigation
    );
    pending.add(body);
    void body.finally(() => pending.delete(body));
  });
  return {
    bodies,
    async settled() {
      while (Date.now() - lastRequest < QUIET_MS || pending.size > 0) {
        await Promise.all([...pending]);
        await page.waitForTimeout(Math.max(50, QUIET_MS - (Date.now() - lastRequest)));
      }
    },
  };
}

function report(path, bodies) {
  let raw = 0;
  let gzipped = 0;
  const rows = [];
  for (const [url, body] of bodies) {
    const size = gzipSync(body, { level: 9 }).length;
    raw += body.length;
    gzipped += size;
    rows.push([new URL(url).pathname, size]);
  }
  const kib = gzipped / 1024;
  const target = TARGET_KIB[path];
  console.log(
    `${path.padEnd(8)} scripts ${String(bodies.size).padStart(2)}  raw ${(raw / 1024).toFixed(1)} KiB  gzip ${kib.toFixed(1)} KiB  (target <= ${target} KiB: ${kib <= target ? 'ok' : 'OVER'})`,
  );
  if (LIST_CHUNKS) {
    for (const [name, size] of rows.sort((a, b) => b[1] - a[1])) {
      console.log(`           ${(size / 1024).toFixed(1).padStart(6)} KiB  ${name}`);
    }
  }
  return kib <= target;
}

const rig = await browserHarness.startBrowserRig();
let failed = false;
try {
  // The service worker would answer repeated loads from its cache; every load here is a first one.
  const contextOptions = { locale: 'ru-RU', serviceWorkers: 'block' };

  const visitor = await rig.browser.newContext(contextOptions);
  const loginPage = await visitor.newPage();
  const login = recordScripts(loginPage);
  await loginPage.goto(browserHarness.webUrl('/login/'));
  await loginPage.getByLabel('Логин или email', { exact: true }).waitFor({ timeout: 60000 });
  await login.settled();
  if (!report('/login/', login.bodies)) failed = true;

  // Sign in on the page already open, then load /app/ afresh in the same profile.
  const user = await flows.accountViaApi(rig.service);
  await flows.signIn(loginPage, rig.service, user);
  await loginPage.close();
  const member = await rig.browser.newContext(contextOptions);
  await member.addCookies(await visitor.cookies());
  const appPage = await member.newPage();
  const app = recordScripts(appPage);
  await appPage.goto(browserHarness.webUrl('/app/'));
  await appPage.getByRole('region', { name: 'Друзья' }).waitFor({ timeout: 60000 });
  await app.settled();
  if (!report('/app/', app.bodies)) failed = true;
} finally {
  await rig.close();
}
process.exitCode = failed ? 1 : 0;
