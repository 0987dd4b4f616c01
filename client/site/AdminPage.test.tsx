import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderScreen } from '../account/testing/renderScreen';
import { setAccessToken } from '../core/api';
import { installFakeService, type FakeService } from '../core/session/testing/fakeService';
import { AdminPage } from './AdminPage';

const CREATED = '2026-12-16T01:02:03Z';
const USER_REPORT = {
  id: 'a1',
  category: 'SPAM',
  targetUser: { handle: 'boris' },
  description: 'Шлёт рекламу',
  reporter: { handle: 'vera' },
  createdAt: CREATED,
};
const MESSAGE_REPORT = {
  id: 'b2',
  category: 'HATE',
  description: 'Грубое сообщение',
  reporter: { handle: 'dmitry' },
  createdAt: CREATED,
};

let service: FakeService;
let queue: unknown[];

beforeEach(() => {
  setAccessToken('operator-token');
  queue = [USER_REPORT, MESSAGE_REPORT];
  service = installFakeService({
    'POST /auth/refresh': { status: 401, body: {} },
    'GET /admin/overview': { status: 200, body: { users: 12345, communities: 3, messagesLast24Hours: 7 } },
    'GET /admin/reports': () => ({ status: 200, body: queue }),
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  setAccessToken(null);
});

describe('the operators\' screen', () => {
  it('shows the frame, the numbered tiles and the queue rows', async () => {
    renderScreen(<AdminPage />, '/admin/');
    expect(screen.getByText('Control station')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Overview' }).getAttribute('aria-current')).toBe('page');
    for (const name of ['Users', 'Communities', 'Releases']) expect(screen.getByRole('button', { name })).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Back to Ostrel' }).getAttribute('href')).toBe('/app/');
    expect(screen.getByText('Protected operator area')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Service overview' })).toBeTruthy();
    expect(screen.getByText('API operational')).toBeTruthy();
    expect(screen.getAllByTestId('metric-placeholder')).toHaveLength(5);

    await screen.findByText('messages Last24 Hours');
    expect(screen.queryAllByTestId('metric-placeholder')).toHaveLength(0);
    expect(screen.getByText('01')).toBeTruthy();
    expect(screen.getByText('03')).toBeTruthy();
    expect(screen.getByText((12345).toLocaleString())).toBeTruthy();

    const rows = screen.getAllByRole('listitem');
    expect(rows).toHaveLength(2);
    expect(within(rows[0]!).getByText('@boris').tagName).toBe('STRONG');
    expect(within(rows[0]!).getByText('Шлёт рекламу')).toBeTruthy();
    expect(within(rows[0]!).getByText(`from @vera / ${new Date(CREATED).toLocaleString()}`)).toBeTruthy();
    expect(within(rows[1]!).getByText('Message report')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Report queue 2' })).toBeTruthy();
  });

  it.each([
    ['Resolve', 'RESOLVED', 'Action reviewed by operator'],
    ['Reject', 'REJECTED', 'Report rejected by operator'],
  ])('%s sends the decision, reloads, and ends at "Queue is clear"', async (button, status, resolution) => {
    queue = [USER_REPORT];
    service.set('PATCH /admin/reports/a1', () => {
      queue = [];
      return { status: 200, body: {} };
    });
    renderScreen(<AdminPage />, '/admin/');
    fireEvent.click(await screen.findByRole('button', { name: button }));
    await screen.findByText('Queue is clear');
    expect(screen.getByText('No reports require review.')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Report queue 0' })).toBeTruthy();
    expect(service.calls('PATCH /admin/reports/a1')[0]!.body).toEqual({ status, resolution });
  });

  it('keeps a report whose decision failed, and shows no error for it', async () => {
    queue = [USER_REPORT];
    service.set('PATCH /admin/reports/a1', { status: 409, body: { message: 'The report has already been decided' } });
    renderScreen(<AdminPage />, '/admin/');
    fireEvent.click(await screen.findByRole('button', { name: 'Resolve' }));
    await waitFor(() => expect(service.calls('GET /admin/reports')).toHaveLength(2));
    expect(screen.getByText('@boris')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows a refusal as the error and keeps the five placeholders', async () => {
    service.set('GET /admin/overview', { status: 403, body: { message: 'Platform operator access required', code: 'FORBIDDEN' } });
    renderScreen(<AdminPage />, '/admin/');
    expect((await screen.findByRole('alert')).textContent).toBe('Platform operator access required');
    expect(screen.getAllByTestId('metric-placeholder')).toHaveLength(5);
    expect(screen.getByText('Queue is clear')).toBeTruthy();
  });
});
