import { describe, expect, it, vi } from 'vitest';
import type { VoiceOccupant } from '../core/protocol';
import { readRoute } from '../workspace/route';
import { formatElapsed } from './clock';
import { INITIAL_FLAGS, toggleDeafened, toggleMicrophone, type VoiceFlags } from './flags';
import { occupantLine, removeOccupant, replaceChannelOccupants, reportOccupants, withOwnOccupant } from './occupants';
import { playbackVolumes } from './playback';
import { previewSummary } from './preview';
import { installPushToTalk } from './pushToTalk';
import {
  afterLeaveRoute,
  channelSession,
  isOnView,
  roomPath,
  sessionFromRoute,
  streamSession,
  voiceRoute,
  type RouteSessionContext,
  type VoiceSession,
} from './session';
import { contentHint, shareOptions, startShare, stopShare, type ShareSteps } from './share';
import { encodeVoiceState, parseVoiceState } from './voiceState';

const NOW = 1_000_000;
const session = (patch: Partial<VoiceSession> = {}): VoiceSession => ({
  channelId: 'v1',
  name: 'Эфир',
  communityId: 'c1',
  communityName: 'Клуб',
  callId: null,
  connectedAt: 5,
  ...patch,
});
const noContext: RouteSessionContext = { callTitle: null, channelName: null, conversationTitle: null, communityName: null };

describe('voice session from the route', () => {
  it.each<[string, string, Partial<RouteSessionContext>, VoiceSession | null, Partial<VoiceSession> | null]>([
    ['not a voice view', '?mode=chat&channelId=v1', {}, null, null],
    ['a voice view without channel', '?mode=voice', {}, null, null],
    [
      'a channel of the selected community',
      '?mode=voice&channelId=v1&communityId=c1',
      { channelName: 'Эфир', communityName: 'Клуб' },
      null,
      { channelId: 'v1', name: 'Эфир', communityId: 'c1', communityName: 'Клуб', callId: null, connectedAt: NOW },
    ],
    [
      'the call title wins over every other name',
      '?mode=voice&channelId=v1&callId=k&name=Имя',
      { callTitle: 'Звонок', channelName: 'Эфир', conversationTitle: 'Беседа' },
      null,
      { callId: 'k', name: 'Звонок', communityId: null },
    ],
    ['then the conversation title', '?mode=voice&channelId=d&name=Имя', { conversationTitle: 'Беседа' }, null, { name: 'Беседа' }],
    ['then the route name', '?mode=voice&channelId=d&name=Имя', {}, null, { name: 'Имя' }],
    ['else the fallback', '?mode=voice&channelId=d', {}, null, { name: 'Личная беседа' }],
    [
      'the same room keeps its clock when the name changes',
      '?mode=voice&channelId=v1&communityId=c1',
      { channelName: 'Новое', communityName: 'Клуб' },
      session(),
      { name: 'Новое', connectedAt: 5 },
    ],
    [
      'another call is a new room with a new clock',
      '?mode=voice&channelId=v1&communityId=c1&callId=k',
      { channelName: 'Эфир', communityName: 'Клуб' },
      session(),
      { callId: 'k', connectedAt: NOW },
    ],
  ])('%s', (_case, search, context, current, expected) => {
    const result = sessionFromRoute(readRoute(search), { ...noContext, ...context }, current, NOW);
    if (expected === null) expect(result).toBeNull();
    else expect(result).toMatchObject(expected);
  });

  it('returns the very same record when nothing differs, so nothing is replaced', () => {
    const current = session();
    const route = readRoute('?mode=voice&channelId=v1&communityId=c1');
    expect(sessionFromRoute(route, { ...noContext, channelName: 'Эфир', communityName: 'Клуб' }, current, NOW)).toBe(current);
  });

  it('joins, opens streams, returns and leaves by the rules of the room pair', () => {
    expect(channelSession({ id: 'v2', name: '' }, { id: 'c1', name: 'Клуб' }, NOW)).toEqual(
      session({ channelId: 'v2', name: 'Голосовая линия', connectedAt: NOW }),
    );
    expect(streamSession('v1', { id: 'c1', name: 'Клуб' }, null, session(), NOW)).toMatchObject({
      name: 'Голосовая трансляция',
      connectedAt: 5,
    });
    expect(streamSession('v1', { id: 'c1', name: 'Клуб' }, 'Эфир', session({ callId: 'k' }), NOW).connectedAt).toBe(NOW);
    expect(roomPath(session())).toBe('/channels/v1');
    expect(roomPath(session({ callId: 'k' }))).toBe('/calls/k');
    expect(voiceRoute(session())).toEqual({ communityId: 'c1', channelId: 'v1', callId: null, mode: 'voice', name: null });
    expect(voiceRoute(session({ communityId: null, callId: 'k', name: 'Звонок' })).name).toBe('Звонок');
    expect(isOnView(readRoute('?mode=voice&channelId=v1'), session())).toBe(true);
    expect(isOnView(readRoute('?mode=voice&channelId=v1&callId=k'), session())).toBe(false);
    expect(isOnView(readRoute('?mode=chat&channelId=v1'), session())).toBe(false);
    expect(afterLeaveRoute(session())).toEqual({ communityId: 'c1', channelId: null, mode: 'community', callId: null });
  });
});

describe('microphone and deafened flags', () => {
  it.each<[string, VoiceFlags, 'mic' | 'deaf', VoiceFlags]>([
    ['microphone on', INITIAL_FLAGS, 'mic', { microphone: true, deafened: false }],
    ['microphone on undeafens', { microphone: false, deafened: true }, 'mic', { microphone: true, deafened: false }],
    ['microphone off', { microphone: true, deafened: false }, 'mic', { microphone: false, deafened: false }],
    ['deafening turns the microphone off', { microphone: true, deafened: false }, 'deaf', { microphone: false, deafened: true }],
    ['undeafening leaves the microphone off', { microphone: false, deafened: true }, 'deaf', { microphone: false, deafened: false }],
  ])('%s', (_case, flags, toggle, expected) => {
    expect(toggle === 'mic' ? toggleMicrophone(flags) : toggleDeafened(flags)).toEqual(expected);
  });
});

describe('playback volumes', () => {
  const context = (patch: Partial<Parameters<typeof playbackVolumes>[1]>) => ({
    deafened: false,
    watchedSharers: new Set<string>(),
    mutedStreams: new Set<string>(),
    ...patch,
  });
  it.each([
    ['deafened hears nothing', context({ deafened: true, watchedSharers: new Set(['a']) }), 0, 0],
    ['an unwatched stream is silent', context({}), 1, 0],
    ['a watched stream plays', context({ watchedSharers: new Set(['a']) }), 1, 1],
    ['a muted stream is silent', context({ watchedSharers: new Set(['a']), mutedStreams: new Set(['a']) }), 1, 0],
  ])('%s', (_case, ctx, microphone, screenShareAudio) => {
    expect(playbackVolumes('a', ctx)).toEqual({ microphone, screenShareAudio });
  });
});

describe('the voice-state message', () => {
  it('encodes the fields in order and reads the deafened value back', () => {
    const payload = encodeVoiceState(true, false);
    expect(new TextDecoder().decode(payload)).toBe('{"type":"voice-state","deafened":true,"microphoneEnabled":false}');
    expect(parseVoiceState(payload)).toBe(true);
  });
  it.each([
    ['not JSON', new TextEncoder().encode('{')],
    ['not UTF-8', new Uint8Array([0xff, 0xfe])],
    ['another type', new TextEncoder().encode('{"type":"other","deafened":true}')],
    ['not an object', new TextEncoder().encode('true')],
  ])('ignores a message that is %s', (_case, payload) => {
    expect(parseVoiceState(payload)).toBeNull();
  });
  it('takes the truth value of a deafened field that is not a boolean', () => {
    expect(parseVoiceState(new TextEncoder().encode('{"type":"voice-state","deafened":1}'))).toBe(true);
    expect(parseVoiceState(new TextEncoder().encode('{"type":"voice-state"}'))).toBe(false);
  });
});

const occupant = (identity: string, patch: Partial<VoiceOccupant> = {}): VoiceOccupant => ({
  identity,
  displayName: identity.toUpperCase(),
  handle: identity,
  avatarAssetId: null,
  microphoneEnabled: true,
  deafened: false,
  screenSharing: false,
  ...patch,
});

describe('occupants', () => {
  it('reports known records and makes new ones from the participants', () => {
    const known = [occupant('a')];
    expect(
      reportOccupants(
        [
          { identity: 'a', name: 'x', microphoneEnabled: false, screenSharing: false },
          { identity: 'b', name: '', microphoneEnabled: false, screenSharing: true },
        ],
        known,
      ),
    ).toEqual([
      known[0],
      { identity: 'b', displayName: 'b', handle: null, avatarAssetId: null, microphoneEnabled: false, deafened: false, screenSharing: true },
    ]);
  });

  it('replaces, adds and removes a channel entry in the occupancy list', () => {
    const list = [
      { channelId: 'v1', occupants: [occupant('a')] },
      { channelId: 'v2', occupants: [] },
    ];
    expect(replaceChannelOccupants(list, 'v1', [occupant('b')]).map((entry) => entry.channelId)).toEqual(['v1', 'v2']);
    expect(replaceChannelOccupants(list, 'v1', [occupant('b')])[0]!.occupants[0]!.identity).toBe('b');
    expect(replaceChannelOccupants(list, 'v3', []).map((entry) => entry.channelId)).toEqual(['v1', 'v2', 'v3']);
    expect(removeOccupant(list, 'v1', 'a')[0]!.occupants).toEqual([]);
    expect(withOwnOccupant([occupant('a')], occupant('me')).map((entry) => entry.identity)).toEqual(['me', 'a']);
    expect(withOwnOccupant([occupant('me')], occupant('me', { displayName: 'x' }))[0]!.displayName).toBe('ME');
  });

  it('draws lines from the state map first, the record second', () => {
    const states = new Map([['a', { microphoneEnabled: false, deafened: true, screenSharing: true }]]);
    expect(occupantLine(occupant('a'), states, ['a'])).toMatchObject({
      microphoneOff: true,
      deafened: true,
      screenSharing: true,
      speaking: true,
    });
    const unknownMicrophone = occupant('b', { microphoneEnabled: undefined, displayName: undefined });
    expect(occupantLine(unknownMicrophone, states, [])).toMatchObject({ name: 'Участник', microphoneOff: false, speaking: false });
  });
});

describe('dock clock', () => {
  it.each([
    [0, '00:00'],
    [-5000, '00:00'],
    [61_999, '01:01'],
    [3599_000, '59:59'],
    [3600_000, '01:00:00'],
    [36_061_000, '10:01:01'],
  ])('%i ms reads %s', (elapsed, text) => {
    expect(formatElapsed(NOW, NOW + elapsed)).toBe(text);
  });
});

describe('community voice preview', () => {
  it.each([
    [0, null, 0],
    [6, null, 6],
    [7, '+1', 6],
    [9, '+3', 6],
  ])('with %i occupants shows "+N" %s', (count, more, shown) => {
    const people = Array.from({ length: count }, (_, index) => occupant(`p${index}`));
    const summary = previewSummary([
      { channelId: 'v1', occupants: people.slice(0, 3) },
      { channelId: 'v2', occupants: people.slice(2) },
    ]);
    expect(summary.occupants).toHaveLength(count);
    expect(summary.shown).toHaveLength(shown);
    expect(summary.more).toBe(more);
  });
});

describe('screen-share options', () => {
  it.each([
    [15, 'detail'],
    [30, 'detail'],
    [60, 'motion'],
    [120, 'motion'],
  ] as const)('%i fps is %s', (rate, hint) => {
    expect(contentHint(rate)).toBe(hint);
  });

  it('gives no capture size for "Авто" and the table maximum at any rate', () => {
    const { capture, publish } = shareOptions('auto', 120);
    expect(capture.resolution).toBeUndefined();
    expect(capture).toMatchObject({ audio: true, selfBrowserSurface: 'exclude', surfaceSwitching: 'include', systemAudio: 'include' });
    expect(publish).toEqual({
      simulcast: false,
      screenShareEncoding: { maxBitrate: 12_000_000, maxFramerate: 120 },
      degradationPreference: 'maintain-resolution',
    });
    expect(shareOptions('1440', 15).capture.resolution).toEqual({ width: 2560, height: 1440, frameRate: 15 });
  });
});

describe('share announcements', () => {
  const steps = (failing: Partial<Record<'announceOn' | 'enable', Error>>) => {
    const calls: string[] = [];
    const shareSteps: ShareSteps = {
      announce: async (active) => {
        calls.push(`announce ${active}`);
        if (active && failing.announceOn) throw failing.announceOn;
        if (!active) throw new Error('ignored');
      },
      enable: async () => {
        calls.push('enable');
        if (failing.enable) throw failing.enable;
      },
      disable: async () => void calls.push('disable'),
      setContentHint: (hint) => void calls.push(`hint ${hint}`),
    };
    return { calls, shareSteps };
  };

  it.each<[string, Partial<Record<'announceOn' | 'enable', Error>>, string[], string | null]>([
    ['a start announces, publishes, hints', {}, ['announce true', 'enable', 'hint motion'], null],
    ['a refused announcement ends the share', { announceOn: new Error('Нет права') }, ['announce true', 'announce false'], 'Нет права'],
    ['a cancelled picker announces the end', { enable: new Error('') }, ['announce true', 'enable', 'announce false'], 'Демонстрация не началась'],
  ])('%s', async (_case, failing, sequence, notice) => {
    const { calls, shareSteps } = steps(failing);
    expect(await startShare(shareSteps, 'auto', 60)).toBe(notice);
    expect(calls).toEqual(sequence);
  });

  it('a stop unpublishes and then announces, hiding the failure', async () => {
    const { calls, shareSteps } = steps({});
    await stopShare(shareSteps);
    expect(calls).toEqual(['disable', 'announce false']);
  });
});

describe('push-to-talk keys', () => {
  const press = (type: 'keydown' | 'keyup', target: EventTarget, patch: KeyboardEventInit = {}) => {
    const event = new KeyboardEvent(type, { code: 'Space', key: ' ', bubbles: true, cancelable: true, ...patch });
    target.dispatchEvent(event);
    return event;
  };

  it('holds the microphone while Space is held, ignoring repeats, fields and other keys', () => {
    const onPress = vi.fn();
    const onRelease = vi.fn();
    const remove = installPushToTalk(window, onPress, onRelease);
    const field = document.createElement('input');
    const button = document.createElement('button');
    document.body.append(field, button);
    try {
      const down = press('keydown', document.body);
      expect(down.defaultPrevented).toBe(true);
      press('keydown', document.body, { repeat: true });
      expect(onPress).toHaveBeenCalledTimes(1);
      press('keyup', document.body);
      expect(onRelease).toHaveBeenCalledTimes(1);
      for (const target of [field, button]) {
        expect(press('keydown', target).defaultPrevented).toBe(false);
        press('keyup', target);
      }
      press('keydown', document.body, { code: 'KeyA', key: 'a' });
      expect(onPress).toHaveBeenCalledTimes(1);
      expect(onRelease).toHaveBeenCalledTimes(1);
      remove();
      press('keydown', document.body);
      expect(onPress).toHaveBeenCalledTimes(1);
    } finally {
      field.remove();
      button.remove();
      remove();
    }
  });
});
