import { afterEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { renderScreen, startSignedOut } from '../account/testing/renderScreen';
import { CurrentPage } from './App';
import { PAGE_FILES } from './pageFiles';
import { pageRoute, resolveRoute, ROUTES, type RouteId } from './routes';

describe('resolveRoute', () => {
  const cases: [string, RouteId][] = [
    ['/', 'landing'],
    ['', 'landing'],
    ['/index.html', 'landing'],
    ['/login/', 'login'],
    ['/login', 'login'],
    ['/login/index.html', 'login'],
    ['/login.html', 'login'],
    ['/register/', 'register'],
    ['/verify-email', 'verify-email'],
    ['/reset-password/index.html', 'reset-password'],
    ['/invite/', 'invite'],
    ['/app/', 'app'],
    ['/app', 'app'],
    ['/admin/index.html', 'admin'],
    ['/download/', 'download'],
    ['/not-found/', 'not-found'],
    ['/404.html', 'not-found'],
    ['/404/', 'not-found'],
    ['/404/index.html', 'not-found'],
    ['/nothing-here/', 'not-found'],
    ['/login/extra', 'not-found'],
    ['/LOGIN/', 'not-found'],
    ['/app/index.htm', 'not-found'],
    ['//login/', 'not-found'],
    ['/offline.html', 'not-found'],
  ];
  it.each(cases)('%s -> %s', (path, route) => {
    expect(resolveRoute(path)).toBe(route);
  });

  it.each([
    ['/downloads/Ostrel-Windows-x64-Setup.exe', 'not-found', 'landing'],
    ['/nothing-here/', 'not-found', 'landing'],
    ['/not-found/', 'not-found', 'not-found'],
    ['/404.html', 'not-found', 'not-found'],
    ['/download/', 'download', 'download'],
    ['/', 'landing', 'landing'],
  ] as const)('page of %s: %s in a browser, %s in the desktop host', (path, browser, host) => {
    expect(pageRoute(path, false)).toBe(browser);
    expect(pageRoute(path, true)).toBe(host);
  });

  it('gives every built page file a route of its own name', () => {
    for (const file of PAGE_FILES) {
      const route = resolveRoute(`/${file}`);
      const expected = file.startsWith('404') ? 'not-found' : route;
      expect(route).toBe(expected);
      if (route === 'not-found') continue;
      expect(ROUTES.find((r) => r.id === route)?.path).toBe(`/${file.replace(/index\.html$/, '')}`);
    }
  });
});

describe('CurrentPage', () => {
  it('shows the screen of the address and moves between screens in the same document', async () => {
    render(
      <MemoryRouter initialEntries={['/not-found/index.html']}>
        <CurrentPage />
      </MemoryRouter>,
    );
    expect(screen.getByRole('heading', { name: 'Страница не найдена' })).toBeTruthy();
    expect(screen.getByText('Экран в разработке')).toBeTruthy();

    fireEvent.click(screen.getByRole('link', { name: 'Ostrel home' }));
    expect(await screen.findByText('Связь по вашему маршруту')).toBeTruthy();
  });

  it('shows the not-found page for an unknown address', () => {
    render(
      <MemoryRouter initialEntries={['/no/such/page']}>
        <CurrentPage />
      </MemoryRouter>,
    );
    expect(screen.getByRole('heading', { name: 'Страница не найдена' })).toBeTruthy();
  });
});

describe('screens loaded on first show', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it.each([
    ['/login/', 'Вход'],
    ['/register/', 'Создать учётную запись'],
  ])('%s shows only the background until its screen has arrived', async (address, button) => {
    startSignedOut();
    const { container } = renderScreen(<CurrentPage />, address);
    const fallback = container.querySelector('.page-loading');
    expect(fallback?.textContent).toBe('');
    expect(await screen.findByRole('button', { name: button })).toBeTruthy();
    expect(container.querySelector('.page-loading')).toBeNull();
  });
});
