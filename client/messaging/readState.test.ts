import { afterEach, beforeEach, expect, it } from 'vitest';
import { vi } from 'vitest';
import { setOfflineUser } from '../core/offline';
import { installFakeService, type FakeService } from '../core/session/testing/fakeService';
import { forgetSentReadMarks, markChannelRead } from './readState';

const read = (channel: string) => `POST /channels/${channel}/read`;
let service: FakeService;

beforeEach(() => {
  setOfflineUser('a0000000-0000-4000-8000-00000000000a');
  service = installFakeService({ [read('a')]: { status: 204 }, [read('b')]: { status: 204 } });
});

afterEach(() => {
  forgetSentReadMarks();
  setOfflineUser(null);
  vi.unstubAllGlobals();
});

const sent = (channel: string) => service.calls(read(channel)).map((request) => (request.body as { sequence: number }).sequence);

it('sends a read mark once per channel and sequence, again for another account', async () => {
  await markChannelRead('a', 5);
  await markChannelRead('a', 5);
  await markChannelRead('b', 5);
  await markChannelRead('a', 6);
  await markChannelRead('a', 6);
  expect(sent('a')).toEqual([5, 6]);
  expect(sent('b')).toEqual([5]);
  setOfflineUser('b0000000-0000-4000-8000-00000000000b');
  await markChannelRead('a', 6);
  expect(sent('a')).toEqual([5, 6, 6]);
});

it('repeats a read mark whose sending failed', async () => {
  service.set(read('a'), 'network-error');
  await markChannelRead('a', 5);
  service.set(read('a'), { status: 204 });
  await markChannelRead('a', 5);
  await markChannelRead('a', 5);
  expect(sent('a')).toEqual([5, 5]);
});
