import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ALICE, type FakeService } from '../core/session/testing/fakeService';
import { InvitePage } from './InvitePage';
import { currentAddress, renderScreen, startSignedOut } from './testing/renderScreen';

const COMMUNITY = '3e4f5a6b-7c8d-4e9f-a0b1-c2d3e4f5a6b7';
let service: FakeService;

beforeEach(() => {
  service = startSignedOut();
});

afterEach(() => {
  vi.unstubAllGlobals();
});


function signedIn() {
  service.set('POST /auth/refresh', { status: 200, body: { accessToken: 'tok' } });
  service.set('GET /me', { status: 200, body: ALICE });
}

describe('invite acceptance', () => {
  it('without a code checks nothing and sends no request', async () => {
    renderScreen(<InvitePage />, '/invite/');
    expect(screen.getByText('Входящая линия')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Приглашение' })).toBeTruthy();
    expect(screen.getByText('До вступления вы видите только открытое описание сообщества.')).toBeTruthy();
    expect(screen.getByText('Проверяем приглашение...')).toBeTruthy();
    await act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(service.requests.filter((request) => request.path.startsWith('/invites'))).toHaveLength(0);
  });

  it('shows a signed-out visitor the preview and sends them to sign in and back', async () => {
    service.set('GET /invites/abc', { status: 200, body: { name: 'Северный клуб', description: 'Обсуждаем маршруты' } });
    renderScreen(<InvitePage />, '/invite/?code=abc');
    await screen.findByRole('heading', { name: 'Северный клуб' });
    expect(screen.getByText('СЕ')).toBeTruthy();
    expect(screen.getByText('Обсуждаем маршруты')).toBeTruthy();
    await waitFor(() =>
      expect(screen.getByRole('link', { name: 'Сначала создать аккаунт' }).getAttribute('href')).toBe('/register/'),
    );
    expect(service.calls('GET /invites/abc')[0]!.headers.get('authorization')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Присоединиться' }));
    await waitFor(() => expect(currentAddress()).toBe('/login/?next=%2Finvite%2F%3Fcode%3Dabc'));
    expect(service.calls('POST /invites/abc/join')).toHaveLength(0);
  });

  it.each([
    ['an empty description and a one-character name', { name: 'x', description: '' }, 'X'],
    ['no description', { name: 'ёлка', description: null }, 'ЁЛ'],
  ])('shows %s', async (_name, body, stamp) => {
    service.set('GET /invites/abc', { status: 200, body });
    renderScreen(<InvitePage />, '/invite/?code=abc');
    expect(await screen.findByText('Вас пригласили присоединиться к сообществу.')).toBeTruthy();
    expect(screen.getByText(stamp)).toBeTruthy();
  });

  it('keeps the button disabled while the session is restored, then joins a signed-in user', async () => {
    let restore!: () => void;
    service.set('POST /auth/refresh', () => new Promise((resolve) => (restore = () => resolve({ status: 200, body: { accessToken: 'tok' } }))));
    service.set('GET /me', { status: 200, body: ALICE });
    service.set('GET /invites/abc', { status: 200, body: { name: 'Клуб', description: 'Описание' } });
    service.set('POST /invites/abc/join', { status: 200, body: { communityId: COMMUNITY } });
    renderScreen(<InvitePage />, '/invite/?code=abc');
    const join = (await screen.findByRole('button', { name: 'Присоединиться' })) as HTMLButtonElement;
    expect(join.disabled).toBe(true);
    fireEvent.click(join);
    expect(currentAddress()).toBe('/invite/?code=abc');
    await act(async () => restore());
    await waitFor(() => expect(join.disabled).toBe(false));
    expect(screen.queryByRole('link', { name: 'Сначала создать аккаунт' })).toBeNull();
    await act(async () => fireEvent.click(join));
    await waitFor(() => expect(currentAddress()).toBe(`/app/?communityId=${COMMUNITY}`));
    expect(service.calls('POST /invites/abc/join')[0]!.headers.get('authorization')).toBe('Bearer tok');
  });

  it('shows the service message in place of the card content when the preview or the join fails', async () => {
    signedIn();
    service.set('GET /invites/gone', { status: 404, body: { message: 'Приглашение не найдено' } });
    renderScreen(<InvitePage />, '/invite/?code=gone');
    expect((await screen.findByRole('alert')).textContent).toBe('Приглашение не найдено');
    expect(screen.queryByRole('button', { name: 'Присоединиться' })).toBeNull();
  });

  it('shows a join that is refused', async () => {
    signedIn();
    service.set('GET /invites/full', { status: 200, body: { name: 'Клуб', description: null } });
    service.set('POST /invites/full/join', { status: 410, body: { message: 'Лимит приглашения исчерпан' } });
    renderScreen(<InvitePage />, '/invite/?code=full');
    const join = (await screen.findByRole('button', { name: 'Присоединиться' })) as HTMLButtonElement;
    await waitFor(() => expect(join.disabled).toBe(false));
    await act(async () => fireEvent.click(join));
    expect(screen.getByRole('alert').textContent).toBe('Лимит приглашения исчерпан');
    expect(screen.queryByRole('heading', { name: 'Клуб' })).toBeNull();
  });

  it('encodes a hostile code into the request path', async () => {
    service.set('GET /invites/..%2Fme%3Fx%3D1', { status: 404, body: { message: 'нет' } });
    renderScreen(<InvitePage />, `/invite/?code=${encodeURIComponent('../me?x=1')}`);
    expect((await screen.findByRole('alert')).textContent).toBe('нет');
    expect(service.calls('GET /me')).toHaveLength(0);
  });
});
