// Prints the gzipped JavaScript that the pages /login/ and /app/ load in
// Chromium on a direct load (every script response, compressed with gzip -9):
// /login/ for a visitor, until the sign-in form shows; /app/ for a signed-in
// user without communities, until the workspace's first screen (the friends
// list) shows. That is the first load, held to the target. The scripts asked
// for after the first screen, until none has been asked for a while (code
// fetched ahead of use), are printed on their own line.
// Targets (first load): /login/ <= 150 KiB, /app/ <= 150 KiB.
// Usage: node bench/interface-load.mjs [--chunks]  (--chunks lists every script)
import { gzipSync } from 'node:zlib';
import { browserHarness, flows } from './lib.mjs';

const TARGET_KIB = { '/login/': 150, '/app/': 150 };
const LIST_CHUNKS = process.argv.includes('--chunks');
/**
 * How long no new script may be asked for before the load counts as settled:
 * long enough to see the code the workspace fetches a little after its start
 * (two seconds on, when the browser is idle).
 */
const QUIET_MS = 8000;

/** Records the script responses of `page` and waits for them to settle. */
function recordScripts(page) {
  const bodies = new Map();
  const pending = new Set();
  /** The scripts asked for before the first screen showed. */
  const first = new Set();
  let firstScreenShown = false;
  let lastRequest = Date.now();
  page.on('request', (request) => {
    if (request.resourceType() !== 'script') return;
    lastRequest = Date.now();
    if (!firstScreenShown) first.add(request.url());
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
    first,
    firstScreen() {
      firstScreenShown = true;
    },
    async settled() {
      while (Date.now() - lastRequest < QUIET_MS || pending.size > 0) {
        await Promise.all([...pending]);
        await page.waitForTimeout(Math.max(50, QUIET_MS - (Date.now() - lastRequest)));
      }
    },
  };
}

/** Prints one group of scripts; its gzipped size in KiB. */
function printGroup(label, scripts, target) {
  let raw = 0;
  let gzipped = 0;
  const rows = [];
  for (const [url, body] of scripts) {
    const size = gzipSync(body, { level: 9 }).length;
    raw += body.length;
    gzipped += size;
    rows.push([new URL(url).pathname, size]);
  }
  const kib = gzipped / 1024;
  const verdict = target === undefined ? '' : `  (target <= ${target} KiB: ${kib <= target ? 'ok' : 'OVER'})`;
  console.log(
    `${label.padEnd(22)} scripts ${String(scripts.length).padStart(2)}  raw ${(raw / 1024).toFixed(1).padStart(6)} KiB  gzip ${kib.toFixed(1).padStart(6)} KiB${verdict}`,
  );
  if (LIST_CHUNKS) {
    for (const [name, size] of rows.sort((a, b) => b[1] - a[1])) {
      console.log(`${' '.repeat(24)}${(size / 1024).toFixed(1).padStart(6)} KiB  ${name}`);
    }
  }
  return kib;
}

function report(path, recorded) {
  const scripts = [...recorded.bodies];
  const target = TARGET_KIB[path];
  const first = printGroup(`${path} first load`, scripts.filter(([url]) => recorded.first.has(url)), target);
  const later = scripts.filter(([url]) => !recorded.first.has(url));
  if (later.length > 0) printGroup(`${path} after it`, later);
  return first <= target;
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
  login.firstScreen();
  await login.settled();
  if (!report('/login/', login)) failed = true;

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
  app.firstScreen();
  await app.settled();
  if (!report('/app/', app)) failed = true;
} finally {
  await rig.close();
}
process.exitCode = failed ? 1 : 0;
