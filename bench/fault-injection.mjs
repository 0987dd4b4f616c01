// Fault injection at full size: three people type in one channel in Chromium
// while the service is killed (SIGKILL) and restarted every few seconds and the
// connections to the API origin are cut in between; prints how many messages
// were typed, stored, lost, duplicated or stored out of their author's order.
// Usage: node bench/fault-injection.mjs [--per-person N] [--kill-every-ms MS] [--down-ms MS]
import { browserHarness, loadModule } from './lib.mjs';

const arg = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const options = {
  perPerson: arg('--per-person', 334),
  killEveryMs: arg('--kill-every-ms', 4000),
  downMs: arg('--down-ms', 1000),
  log: (line) => console.log(`  ${line}`),
};

const { runFaultInjection } = await loadModule('e2e/browser/faultInjection.ts');
const rig = await browserHarness.startBrowserRig();
try {
  const result = await runFaultInjection(rig, options);
  console.log(`fault injection: ${options.perPerson} messages from each of 3 people, a kill every ${options.killEveryMs} ms for ${options.downMs} ms`);
  console.log(`  typed        ${result.typed}`);
  console.log(`  stored       ${result.stored}`);
  console.log(`  lost         ${result.lost.length}${result.lost.length ? ` (${result.lost.slice(0, 5).join(', ')}…)` : ''}`);
  console.log(`  duplicated   ${result.duplicated.length}`);
  console.log(`  out of order ${result.outOfOrder.length ? result.outOfOrder.join(', ') : 0}`);
  console.log(`  kills ${result.kills}, connection cuts ${result.cuts}, ${(result.ms / 1000).toFixed(1)} s`);
  process.exitCode = result.lost.length || result.duplicated.length || result.outOfOrder.length ? 1 : 0;
} finally {
  await rig.close();
}
