import { config } from '../core/config';

/** The platforms the download page knows, in the order it names them. */
export type Platform = 'WINDOWS' | 'MACOS' | 'LINUX' | 'ANDROID' | 'IOS' | 'WEB';

export const PLATFORM_LABELS: Readonly<Record<Platform, string>> = {
  WINDOWS: 'Windows',
  MACOS: 'macOS',
  LINUX: 'Linux',
  ANDROID: 'Android',
  IOS: 'iOS',
  WEB: 'Web',
};

/** The platforms with a card, in order (the web version has none). */
export const CARD_PLATFORMS: readonly Platform[] = ['WINDOWS', 'MACOS', 'LINUX', 'ANDROID', 'IOS'];

/** The first rule that matches the lower-cased user agent wins: Android phones say "linux" too. */
const DETECTION: ReadonlyArray<[readonly string[], Platform]> = [
  [['iphone', 'ipad', 'ipod'], 'IOS'],
  [['android'], 'ANDROID'],
  [['windows'], 'WINDOWS'],
  [['macintosh', 'mac os x'], 'MACOS'],
  [['linux'], 'LINUX'],
];

export function detectPlatform(userAgent: string): Platform {
  const agent = userAgent.toLowerCase();
  for (const [words, platform] of DETECTION) {
    if (words.some((word) => agent.includes(word))) return platform;
  }
  return 'WEB';
}

/** A desktop build the site hands out: where it is and the footnote beside it. */
export interface DesktopBuild {
  href: string;
  footnote: string;
}

export const WINDOWS_INSTALLER = '/downloads/Ostrel-Windows-x64-Setup.exe';

/**
 * The builds the site serves. The Windows installer is always offered; the
 * Linux package only when the build settings name one, so that no page
 * calls a served build unavailable or offers one that is not served.
 */
export function desktopBuilds(
  version = config.version,
  linuxPackage = config.linuxPackage,
): Partial<Record<Platform, DesktopBuild>> {
  const builds: Partial<Record<Platform, DesktopBuild>> = {
    WINDOWS: { href: WINDOWS_INSTALLER, footnote: `Ostrel ${version} для Windows 10/11, архитектура x64.` },
  };
  if (linuxPackage) {
    builds.LINUX = {
      href: `/downloads/${encodeURIComponent(linuxPackage)}`,
      footnote: `Ostrel ${version} для Linux (пакет .deb), архитектура x64.`,
    };
  }
  return builds;
}
