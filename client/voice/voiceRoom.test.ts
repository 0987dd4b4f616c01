import { describe, expect, it, vi } from 'vitest';
import { DEFAULT_MEDIA_PREFERENCES, type MediaPreferences } from '../core/offline/mediaPreferences';
import { INITIAL_FLAGS, type VoiceFlags } from './flags';
import type { MediaGrant } from './grant';
import { NOISE_GATE_NAME } from './noiseGate';
import type { ParticipantVoiceStates } from './occupants';
import { FakeMediaRoom, fakeMicrophone, fakeStream, participant } from './testing/fakeMediaRoom';
import { VoiceRoom } from './voiceRoom';

const GRANT: MediaGrant = { url: 'ws://media', token: 'tok', canSpeak: true, screenShareAvailable: true };
/** Lets every pending promise callback run. */
const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

interface Setup {
  grant?: MediaGrant | Promise<MediaGrant>;
  flags?: VoiceFlags;
  preferences?: Partial<MediaPreferences>;
}

async function startRoom(setup: Setup = {}) {
  const media = new FakeMediaRoom();
  const announcements: boolean[] = [];
  const reports = {
    occupants: vi.fn(),
    states: vi.fn<(states: ParticipantVoiceStates) => void>(),
    speaking: vi.fn(),
    microphoneOff: vi.fn(),
  };
  const createRoom = vi.fn(async () => media);
  const keyTarget = new EventTarget() as unknown as Window;
  const room = new VoiceRoom({
    selfIdentity: 'me',
    requestGrant: async () => setup.grant ?? GRANT,
    announceShare: async (active) => {
      announcements.push(active);
      if (!active) throw new Error('ignored');
    },
    createRoom,
    flags: setup.flags ?? INITIAL_FLAGS,
    preferences: { ...DEFAULT_MEDIA_PREFERENCES, ...setup.preferences },
    knownOccupants: [],
    reports,
    keyTarget,
  });
  const started = room.start();
  await settle();
  const space = (type: 'keydown' | 'keyup') =>
    keyTarget.dispatchEvent(new KeyboardEvent(type, { code: 'Space', cancelable: true }));
  return { room, media, reports, announcements, createRoom, started, space };
}

const lastStates = (reports: { states: { mock: { calls: Array<[ParticipantVoiceStates]> } } }) =>
  reports.states.mock.calls.at(-1)?.[0];

describe('joining', () => {
  it('drops a grant that arrives after the room was replaced', async () => {
    let answer!: (grant: MediaGrant) => void;
    const { room, createRoom, started } = await startRoom({ grant: new Promise((resolve) => (answer = resolve)) });
    room.dispose();
    answer(GRANT);
    await started;
    expect(createRoom).not.toHaveBeenCalled();
    expect(room.snapshot().phase).toBe('grant');
  });

  it('shows a refused grant and connects nothing', async () => {
    const { room, createRoom } = await startRoom({ grant: Promise.reject(new Error('Нет доступа')) });
    expect(room.snapshot()).toMatchObject({ phase: 'failed', error: 'Нет доступа' });
    expect(createRoom).not.toHaveBeenCalled();
  });

  it('connects with the grant, publishes nothing and tells the others its state', async () => {
    const { room, media } = await startRoom();
    expect(room.snapshot().phase).toBe('connected');
    expect(media.calls[0]).toBe('connect ws://media tok');
    expect(media.calls).toContain('microphone false default ns=true');
    expect(media.calls.some((call) => call.startsWith('microphone true'))).toBe(false);
    expect(media.sent).toEqual([
      { topic: 'voice-state', text: '{"type":"voice-state","deafened":false,"microphoneEnabled":false}' },
    ]);
  });

  it('ends with empty reports and a disconnect', async () => {
    const { room, media, reports } = await startRoom();
    room.dispose();
    await settle();
    expect(media.calls.at(-1)).toBe('disconnect');
    expect(lastStates(reports)?.size).toBe(0);
    expect(reports.speaking).toHaveBeenLastCalledWith([]);
  });
});

describe('microphone in voice-activity mode', () => {
  it.each<[string, boolean, VoiceFlags, boolean]>([
    ['on with the flag', true, { microphone: true, deafened: false }, true],
    ['off while deafened', true, { microphone: false, deafened: true }, false],
    ['never without the right to speak', false, { microphone: true, deafened: false }, false],
  ])('%s', async (_case, canSpeak, flags, enabled) => {
    const { room, media } = await startRoom({ grant: { ...GRANT, canSpeak } });
    room.setFlags(flags);
    await settle();
    expect(media.calls.filter((call) => call.startsWith('microphone')).at(-1)).toBe(`microphone ${enabled} default ns=true`);
  });

  it('turns the flag off and shows the notice when the microphone fails', async () => {
    const { room, media, reports } = await startRoom();
    media.failMicrophone = new Error('');
    room.setFlags({ microphone: true, deafened: false });
    await settle();
    expect(room.snapshot().notice).toBe('Микрофон недоступен');
    expect(reports.microphoneOff).toHaveBeenCalledTimes(1);
  });
});

describe('push-to-talk', () => {
  const microphoneCalls = (media: FakeMediaRoom) => media.calls.filter((call) => call.startsWith('microphone'));

  it('sends while Space is held and stops listening when deafened', async () => {
    const { room, media, space } = await startRoom({ preferences: { inputMode: 'ptt' } });
    media.calls.length = 0;
    room.setFlags({ microphone: true, deafened: false });
    await settle();
    expect(microphoneCalls(media)).toEqual([]);
    space('keydown');
    space('keyup');
    await settle();
    expect(microphoneCalls(media)).toEqual(['microphone true default ns=true', 'microphone false default ns=true']);
    room.setFlags({ microphone: false, deafened: true });
    media.calls.length = 0;
    space('keydown');
    await settle();
    expect(microphoneCalls(media).every((call) => call.startsWith('microphone false'))).toBe(true);
  });

  it('listens to nothing without the right to speak', async () => {
    const { media, space } = await startRoom({ grant: { ...GRANT, canSpeak: false }, preferences: { inputMode: 'ptt' } });
    space('keydown');
    await settle();
    expect(microphoneCalls(media).some((call) => call.startsWith('microphone true'))).toBe(false);
  });

  it('keeps the flag but shows the notice when enabling fails', async () => {
    const { room, media, reports, space } = await startRoom({ preferences: { inputMode: 'ptt' } });
    media.failMicrophone = new Error('Нет устройства');
    space('keydown');
    await settle();
    expect(room.snapshot().notice).toBe('Нет устройства');
    expect(reports.microphoneOff).not.toHaveBeenCalled();
  });

  it('reinstalls its keys at once after a device change', async () => {
    const { room, media, space } = await startRoom({ preferences: { inputMode: 'ptt' } });
    room.setPreferences({ ...DEFAULT_MEDIA_PREFERENCES, inputMode: 'ptt', inputDeviceId: 'usb' });
    media.calls.length = 0;
    space('keydown');
    await settle();
    expect(microphoneCalls(media)).toEqual(['microphone true usb ns=true']);
  });
});

describe('devices and noise suppression', () => {
  it('switches the input at start and the output only when not default', async () => {
    const { room, media } = await startRoom({ preferences: { inputDeviceId: 'usb' } });
    expect(media.calls).toContain('switch audioinput usb');
    expect(media.calls.some((call) => call.startsWith('switch audiooutput'))).toBe(false);
    media.failSwitch = true;
    room.setPreferences({ ...DEFAULT_MEDIA_PREFERENCES, inputDeviceId: 'usb', outputDeviceId: 'phones' });
    await settle();
    expect(room.snapshot().notice).toBe('Этот браузер не поддерживает выбор устройства вывода');
    room.setPreferences({ ...DEFAULT_MEDIA_PREFERENCES, inputDeviceId: 'other', outputDeviceId: 'phones' });
    await settle();
    expect(room.snapshot().notice).toBe('Не удалось выбрать микрофон');
  });

  it('attaches the gate to a published microphone and replaces it on a level change', async () => {
    const { room, media } = await startRoom();
    media.microphone = fakeMicrophone(media.calls);
    media.calls.length = 0;
    media.emit({ type: 'local-published', source: 'microphone' });
    await settle();
    expect(media.calls).toEqual(['constraints ns=true', `processor ${NOISE_GATE_NAME}`]);
    media.calls.length = 0;
    room.setPreferences({ ...DEFAULT_MEDIA_PREFERENCES, noiseSuppression: 80 });
    await settle();
    expect(media.calls.filter((call) => !call.startsWith('microphone'))).toEqual([
      `stop ${NOISE_GATE_NAME}`,
      'constraints ns=true',
      `processor ${NOISE_GATE_NAME}`,
    ]);
    media.calls.length = 0;
    room.setPreferences({ ...DEFAULT_MEDIA_PREFERENCES, noiseSuppression: 0 });
    await settle();
    expect(media.calls.filter((call) => !call.startsWith('microphone'))).toEqual([`stop ${NOISE_GATE_NAME}`, 'constraints ns=false']);
    expect(media.microphone.processor).toBeNull();
  });

  it('shows a notice when the gate cannot be applied', async () => {
    const { room, media } = await startRoom();
    media.microphone = { ...fakeMicrophone(media.calls), applyConstraints: () => Promise.reject(new Error('x')) };
    media.emit({ type: 'local-published', source: 'microphone' });
    await settle();
    expect(room.snapshot().notice).toBe('Не удалось применить шумоподавление');
  });
});

describe('deafening and voice states', () => {
  it('plays nothing while deafened and tells the others', async () => {
    const { room, media } = await startRoom();
    media.people = [...media.people, participant('ann')];
    media.emit({ type: 'participants' });
    expect(media.volumes.get('ann microphone')).toBe(1);
    room.setFlags({ microphone: false, deafened: true });
    expect(media.volumes.get('ann microphone')).toBe(0);
    expect(media.volumes.get('ann screen_share_audio')).toBe(0);
    expect(media.sent.at(-1)?.text).toBe('{"type":"voice-state","deafened":true,"microphoneEnabled":false}');
  });

  it('takes others\' deafened state from their messages and ignores the rest', async () => {
    const { media, reports } = await startRoom();
    media.people = [...media.people, participant('ann')];
    media.emit({ type: 'participants' });
    expect(lastStates(reports)?.get('ann')?.deafened).toBe(false);
    const send = (identity: string, text: string, topic = 'voice-state') =>
      media.emit({ type: 'data', identity, topic, payload: new TextEncoder().encode(text) });
    send('ann', '{"type":"voice-state","deafened":true,"microphoneEnabled":true}');
    expect(lastStates(reports)?.get('ann')).toEqual({ microphoneEnabled: false, deafened: true, screenSharing: false });
    const reportsSoFar = reports.states.mock.calls.length;
    send('ann', 'not json');
    send('ann', '{"type":"voice-state","deafened":false}', 'chat');
    send('stranger', '{"type":"voice-state","deafened":false}');
    expect(reports.states.mock.calls.length).toBe(reportsSoFar);
  });

  it('reports occupants on every join, with known records first', async () => {
    const { room, media, reports } = await startRoom();
    room.setKnownOccupants([
      { identity: 'ann', displayName: 'Анна', handle: 'ann', avatarAssetId: null, deafened: false, screenSharing: false },
    ]);
    media.people = [...media.people, participant('ann')];
    media.emit({ type: 'participants' });
    expect(reports.occupants.mock.calls.at(-1)?.[0].map((entry: { displayName: string }) => entry.displayName)).toEqual([
      'ME',
      'Анна',
    ]);
  });
});

describe('screen sharing', () => {
  it('announces twice when stopped by the button, once more for the unpublish', async () => {
    const { room, media, announcements } = await startRoom();
    await room.startShare();
    expect(room.snapshot().sharing).toBe(true);
    expect(media.calls.slice(-2)).toEqual(['share true', 'hint detail']);
    await room.stopShare();
    media.emit({ type: 'local-unpublished', source: 'screen_share' });
    expect(announcements).toEqual([true, false, false]);
    expect(room.snapshot().sharing).toBe(false);
  });

  it('turns off and announces when the system stops the share', async () => {
    const { room, media, announcements } = await startRoom();
    await room.startShare();
    media.emit({ type: 'local-unpublished', source: 'screen_share' });
    expect(room.snapshot().sharing).toBe(false);
    expect(announcements).toEqual([true, false]);
  });

  it('announces the end and shows the notice when the picker is cancelled', async () => {
    const { room, media, announcements } = await startRoom();
    media.failShare = new Error('Permission denied');
    await room.startShare();
    expect(announcements).toEqual([true, false]);
    expect(room.snapshot()).toMatchObject({ sharing: false, notice: 'Permission denied' });
  });

  it('does nothing without the right to share', async () => {
    const { room, announcements } = await startRoom({ grant: { ...GRANT, screenShareAvailable: false } });
    await room.startShare();
    expect(announcements).toEqual([]);
  });

  it('watches, mutes, expands and drops ended streams; a requested stream is watched on arrival', async () => {
    const { room, media } = await startRoom();
    room.requestStream({ identity: 'ann', at: 1 });
    media.people = [...media.people, participant('ann', { screenSharing: true })];
    media.streams = [fakeStream('ann')];
    media.emit({ type: 'streams' });
    expect([...room.snapshot().watched]).toEqual(['TR_ann']);
    expect(media.volumes.get('ann screen_share_audio')).toBe(1);
    room.toggleStreamMuted('ann');
    expect(media.volumes.get('ann screen_share_audio')).toBe(0);
    room.toggleExpanded('TR_ann');
    room.setFullWindow(true);
    expect(room.escape()).toBe(true);
    expect(room.snapshot()).toMatchObject({ expanded: null, fullWindow: false });
    expect(room.escape()).toBe(false);
    room.toggleExpanded('TR_ann');
    media.streams = [];
    media.emit({ type: 'streams' });
    expect(room.snapshot()).toMatchObject({ expanded: null });
    expect(room.snapshot().watched.size).toBe(0);
  });

  it('stops the own share on leaving', async () => {
    const { room, media, announcements } = await startRoom();
    await room.startShare();
    await room.leave();
    expect(media.calls.at(-1)).toBe('share false');
    expect(announcements).toEqual([true, false]);
  });
});
