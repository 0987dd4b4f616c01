// Nothing typed is lost or sent twice while the service dies and comes back:
// three people type in one channel while the service is killed (SIGKILL) and
// restarted and every connection to the API origin is cut in between. The
// benchmark bench/fault-injection.mjs runs the same at full size.
import { existsSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { runFaultInjection } from './faultInjection';
import { serviceBinary, startBrowserRig, type BrowserRig } from './harness';

describe.skipIf(!existsSync(serviceBinary()))('messages through kills and cuts', () => {
  let rig: BrowserRig;
  beforeAll(async () => {
    rig = await startBrowserRig();
  });
  afterAll(() => rig?.close());

  it('stores every typed message once, in each author\'s order', async () => {
    const result = await runFaultInjection(rig, { perPerson: 15, killEveryMs: 2500, downMs: 700 });
    expect(result.kills).toBeGreaterThan(0);
    expect({ lost: result.lost, duplicated: result.duplicated, outOfOrder: result.outOfOrder }).toEqual({
      lost: [],
      duplicated: [],
      outOfOrder: [],
    });
    expect(result.stored).toBe(result.typed);
  }, 400000);
});
