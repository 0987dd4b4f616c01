// The own screen share: the quality and frame-rate tables, the capture and
// publish options they give, and the order of the announcements around it.
import type { ScreenCapture, ScreenPublish } from './mediaRoom';

export type ShareQuality = 'auto' | '720' | '1080' | '1440';
export type ShareFrameRate = 15 | 30 | 60 | 120;

export const QUALITY_CHOICES: ReadonlyArray<{
  value: ShareQuality;
  label: string;
  size: { width: number; height: number } | null;
  maxBitrate: number;
}> = [
  { value: 'auto', label: 'Авто', size: null, maxBitrate: 12_000_000 },
  { value: '720', label: '720p', size: { width: 1280, height: 720 }, maxBitrate: 4_000_000 },
  { value: '1080', label: '1080p', size: { width: 1920, height: 1080 }, maxBitrate: 8_000_000 },
  { value: '1440', label: '2K / 1440p', size: { width: 2560, height: 1440 }, maxBitrate: 16_000_000 },
];

export const FRAME_RATE_CHOICES: ReadonlyArray<{ value: ShareFrameRate; label: string }> = [
  { value: 15, label: '15 fps' },
  { value: 30, label: '30 fps' },
  { value: 60, label: '60 fps' },
  { value: 120, label: '120 fps' },
];

export const SHARE_FAILED = 'Демонстрация не началась';

export function contentHint(frameRate: ShareFrameRate): 'motion' | 'detail' {
  return frameRate >= 60 ? 'motion' : 'detail';
}

export function shareOptions(quality: ShareQuality, frameRate: ShareFrameRate): { capture: ScreenCapture; publish: ScreenPublish } {
  const choice = QUALITY_CHOICES.find((entry) => entry.value === quality) ?? QUALITY_CHOICES[0]!;
  const capture: ScreenCapture = {
    audio: true,
    contentHint: contentHint(frameRate),
    selfBrowserSurface: 'exclude',
    surfaceSwitching: 'include',
    systemAudio: 'include',
  };
  if (choice.size) capture.resolution = { ...choice.size, frameRate };
  return {
    capture,
    publish: {
      simulcast: false,
      screenShareEncoding: { maxBitrate: choice.maxBitrate, maxFramerate: frameRate },
      degradationPreference: 'maintain-resolution',
    },
  };
}

/** What starting and stopping a share need: the announcement and the room's share switch. */
export interface ShareSteps {
  announce(active: boolean): Promise<void>;
  enable(capture: ScreenCapture, publish: ScreenPublish): Promise<void>;
  disable(): Promise<void>;
  setContentHint(hint: 'motion' | 'detail'): void;
}

/**
 * Announce, capture and publish. On success returns null (sharing is on); on
 * failure announces the end, ignoring its failure, and returns the notice.
 */
export async function startShare(steps: ShareSteps, quality: ShareQuality, frameRate: ShareFrameRate): Promise<string | null> {
  const { capture, publish } = shareOptions(quality, frameRate);
  try {
    await steps.announce(true);
    await steps.enable(capture, publish);
  } catch (error) {
    steps.announce(false).catch(() => undefined);
    return error instanceof Error && error.message ? error.message : SHARE_FAILED;
  }
  steps.setContentHint(capture.contentHint);
  return null;
}

/** Unpublish, then announce the end; neither failure is shown. */
export async function stopShare(steps: ShareSteps): Promise<void> {
  await steps.disable().catch(() => undefined);
  await steps.announce(false).catch(() => undefined);
}
