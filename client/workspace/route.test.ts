import { describe, expect, it } from 'vitest';
import { patchedAddress, readRoute, type RoutePatch } from './route';

describe('workspace route', () => {
  it('reads the keys with their defaults', () => {
    expect(readRoute('')).toEqual({ communityId: null, channelId: null, callId: null, mode: 'friends', name: null });
    expect(readRoute('?communityId=c&channelId=x&callId=k&mode=voice&name=%D0%90')).toEqual({
      communityId: 'c',
      channelId: 'x',
      callId: 'k',
      mode: 'voice',
      name: 'А',
    });
  });

  it.each<[string, string, RoutePatch, string]>([
    ['a channel move drops the call', '?mode=voice&channelId=v&callId=k', { channelId: 'x', mode: 'chat' }, '?mode=chat&channelId=x'],
    ['a mode move alone drops the call', '?callId=k&channelId=v', { mode: 'friends' }, '?channelId=v&mode=friends'],
    ['a patch that names the call keeps it', '?mode=chat', { mode: 'voice', channelId: 'v', callId: 'k' }, '?mode=voice&channelId=v&callId=k'],
    ['a patch of other keys keeps the call', '?callId=k&mode=voice', { name: 'Беседа' }, '?callId=k&mode=voice&name=%D0%91%D0%B5%D1%81%D0%B5%D0%B4%D0%B0'],
    ['null removes, undefined leaves', '?communityId=c&channelId=x&mode=chat', { communityId: null, channelId: undefined }, '?channelId=x&mode=chat'],
    ['unknown keys of the address stay', '?utm=1&mode=chat', { mode: 'friends' }, '?utm=1&mode=friends'],
    ['values are encoded', '', { name: 'a&b=c' }, '?name=a%26b%3Dc'],
  ])('%s', (_case, search, patch, expected) => {
    expect(patchedAddress(search, patch)).toBe(`/app/${expected}`);
  });
});
