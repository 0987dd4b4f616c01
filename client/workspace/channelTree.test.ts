import { describe, expect, it } from 'vitest';
import { CHANNEL_MENU_ROOM, COMMUNITY_MENU_ROOM, buildChannelTree, clampMenu } from './channelTree';
import { channel } from './testing/fixtures';

describe('channel tree', () => {
  it('groups channels under their categories, then the rest under "Каналы", hiding orphans', () => {
    const empty = channel(1, 'Пустая', { kind: 'CATEGORY' });
    const talk = channel(2, 'Разговоры', { kind: 'CATEGORY' });
    const general = channel(3, 'general');
    const inTalk = channel(4, 'флуд', { parentId: talk.id });
    const voice = channel(5, 'голос', { kind: 'VOICE', parentId: talk.id });
    const underText = channel(6, 'под текстом', { parentId: general.id });
    const lost = channel(7, 'потерян', { parentId: channel(99, 'x').id });
    const loose = channel(8, 'random');
    const groups = buildChannelTree([empty, general, inTalk, talk, underText, voice, lost, loose]);
    expect(groups.map((group) => [group.heading, group.channels.map((entry) => entry.name)])).toEqual([
      ['Пустая', []],
      ['Разговоры', ['флуд', 'голос']],
      ['Каналы', ['general', 'random']],
    ]);
  });

  it.each([
    ['inside the window', { x: 100, y: 100 }, CHANNEL_MENU_ROOM, { x: 100, y: 100 }],
    ['channel menu at the bottom right corner', { x: 1000, y: 700 }, CHANNEL_MENU_ROOM, { x: 790, y: 600 }],
    ['community menu at the bottom right corner', { x: 1000, y: 700 }, COMMUNITY_MENU_ROOM, { x: 780, y: 640 }],
    ['exactly at the limit', { x: 790, y: 600 }, CHANNEL_MENU_ROOM, { x: 790, y: 600 }],
  ])('clamps a menu %s', (_case, point, room, expected) => {
    expect(clampMenu(point, { width: 1000, height: 700 }, room)).toEqual(expected);
  });
});
