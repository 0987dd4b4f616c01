import { describe, expect, it } from 'vitest';
import { desktopBuilds, detectPlatform, type Platform } from './platform';

describe('detectPlatform', () => {
  const agents: Array<[string, string, Platform]> = [
    ['Android phone (also says linux)', 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/124.0 Mobile Safari/537.36', 'ANDROID'],
    ['iPad', 'Mozilla/5.0 (iPad; CPU OS 17_4 like Mac OS X) AppleWebKit/605.1.15 Version/17.4 Mobile/15E148 Safari/604.1', 'IOS'],
    ['iPhone (also says mac os x)', 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148', 'IOS'],
    ['iPod', 'Mozilla/5.0 (iPod touch; CPU iPhone OS 12_5 like Mac OS X)', 'IOS'],
    ['desktop Mac', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 Version/17.4 Safari/605.1.15', 'MACOS'],
    ['Windows', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/124.0 Safari/537.36', 'WINDOWS'],
    ['desktop Linux', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/124.0 Safari/537.36', 'LINUX'],
    ['upper case', 'MOZILLA/5.0 (WINDOWS NT 10.0)', 'WINDOWS'],
    ['unknown', 'Mozilla/5.0 (PlayStation 5 3.11) AppleWebKit/605.1.15', 'WEB'],
    ['empty', '', 'WEB'],
  ];
  it.each(agents)('%s -> %s', (_name, agent, platform) => {
    expect(detectPlatform(agent)).toBe(platform);
  });
});

describe('desktopBuilds', () => {
  it('always offers the Windows installer, with its footnote', () => {
    expect(desktopBuilds('0.1.0', '').WINDOWS).toEqual({
      href: '/downloads/Ostrel-Windows-x64-Setup.exe',
      footnote: 'Ostrel 0.1.0 для Windows 10/11, архитектура x64.',
    });
  });

  it('offers Linux only when the build settings name a package', () => {
    expect(desktopBuilds('0.1.0', '').LINUX).toBeUndefined();
    expect(desktopBuilds('0.1.0', 'ostrel_0.1.0_amd64.deb').LINUX).toEqual({
      href: '/downloads/ostrel_0.1.0_amd64.deb',
      footnote: 'Ostrel 0.1.0 для Linux (пакет .deb), архитектура x64.',
    });
  });

  it('never offers the other platforms', () => {
    const builds = desktopBuilds('0.1.0', 'ostrel_0.1.0_amd64.deb');
    expect(Object.keys(builds).sort()).toEqual(['LINUX', 'WINDOWS']);
  });
});
