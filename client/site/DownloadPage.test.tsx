import { fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DownloadPage } from './DownloadPage';
import { LandingPage } from './LandingPage';

const AGENTS = {
  mac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 Version/17.4 Safari/605.1.15',
  unknown: 'Mozilla/5.0 (PlayStation 5 3.11) AppleWebKit/605.1.15',
  windows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/124.0 Safari/537.36',
};

function showAs(agent: string) {
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(agent);
  return render(
    <MemoryRouter>
      <DownloadPage />
    </MemoryRouter>,
  );
}

const pressed = () => screen.queryAllByRole('button', { pressed: true }).map((card) => card.querySelector('strong')?.textContent);
const WINDOWS_NOTE = 'Ostrel 0.1.0 для Windows 10/11, архитектура x64.';

afterEach(() => {
  vi.restoreAllMocks();
});

describe('the download page', () => {
  it('offers Windows visitors the installer, with the footnote', async () => {
    showAs(AGENTS.windows);
    await screen.findByText('Определена платформа: Windows');
    expect(screen.getByRole('link', { name: 'Скачать для Windows' }).getAttribute('href')).toBe(
      '/downloads/Ostrel-Windows-x64-Setup.exe',
    );
    expect(screen.getByText(WINDOWS_NOTE)).toBeTruthy();
    expect(pressed()).toEqual(['Windows']);
    expect(screen.getByRole('heading', { name: 'Ostrel на каждом маршруте' })).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Веб-версия' }).getAttribute('href')).toBe('/app/');
  });

  it('sends a Mac to the web version, without a footnote', async () => {
    showAs(AGENTS.mac);
    await screen.findByText('Определена платформа: macOS');
    expect(screen.getByRole('link', { name: 'Открыть веб-версию' }).getAttribute('href')).toBe('/app/');
    expect(screen.queryByText(/архитектура x64/)).toBeNull();
    expect(pressed()).toEqual(['macOS']);
  });

  it('names an unknown platform "Web" and highlights no card; the Windows card brings the installer back', async () => {
    showAs(AGENTS.unknown);
    await screen.findByText('Определена платформа: Web');
    expect(pressed()).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: /Windows/ }));
    expect(screen.getByText('Определена платформа: Windows')).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Скачать для Windows' })).toBeTruthy();
    expect(screen.getByText(WINDOWS_NOTE)).toBeTruthy();
  });

  it('marks as available exactly the builds the site serves', async () => {
    showAs(AGENTS.unknown);
    await screen.findByText('Определена платформа: Web');
    const status = Object.fromEntries(
      screen.getAllByRole('button').map((card) => [card.querySelector('strong')?.textContent, card.querySelector('span')?.textContent]),
    );
    expect(status).toEqual({
      Windows: 'ДОСТУПНО',
      macOS: 'НЕДОСТУПНО',
      Linux: __OSTREL_BUILD__.linuxPackage ? 'ДОСТУПНО' : 'НЕДОСТУПНО',
      Android: 'НЕДОСТУПНО',
      iOS: 'НЕДОСТУПНО',
    });
  });
});

describe('the landing page', () => {
  it('links to the installer, sign-in, registration and the web version', () => {
    render(
      <MemoryRouter>
        <LandingPage />
      </MemoryRouter>,
    );
    const href = (name: string) => screen.getByRole('link', { name, exact: true } as never).getAttribute('href');
    expect(href('Скачать для Windows')).toBe('/downloads/Ostrel-Windows-x64-Setup.exe');
    expect(href('Войти')).toBe('/login/');
    expect(href('Создать аккаунт')).toBe('/register/');
    expect(href('Открыть веб-версию')).toBe('/app/');
    expect(screen.getByRole('link', { name: /Скачать приложение Ostrel/ }).textContent).toContain('Версия 0.1.0 · Windows 10/11 · x64');
    expect(screen.getByText('Сохраните ритм.').tagName).toBe('EM');
    expect(screen.getByRole('region', { name: 'Возможности Ostrel' }).querySelectorAll('article')).toHaveLength(3);
    expect(screen.getByRole('button', { name: /тему/ })).toBeTruthy();
  });
});
