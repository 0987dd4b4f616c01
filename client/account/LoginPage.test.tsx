import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setAccessToken } from '../core/api';
import { ALICE, installFakeService, type FakeService } from '../core/session/testing/fakeService';
import { LoginPage } from './LoginPage';
import { localNextPath } from './navigation';
import { renderScreen } from './testing/renderScreen';

const CHALLENGE = '9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a';
const SIGNED_IN = { status: 200, body: { accessToken: 'tok', expiresIn: 900, user: ALICE } };

let service: FakeService;

beforeEach(() => {
  setAccessToken(null);
  service = installFakeService({ 'POST /auth/refresh': { status: 401, body: { message: 'No session' } } });
});

afterEach(() => {
  vi.unstubAllGlobals();
});

const location = () => screen.getByTestId('location');
const form = () => screen.getByRole('button', { name: /^(Вход|Подтвердить устройство|Проверяем\.\.\.)$/ }).closest('form')!;

function type(label: string | RegExp, value: string) {
  fireEvent.change(screen.getByLabelText(label), { target: { value } });
}

async function submit() {
  await act(async () => {
    fireEvent.submit(form());
  });
}

function fillCredentials() {
  type('Логин или email', 'alice');
  type('Пароль', 'correct horse');
}

describe('sign-in screen', () => {
  it('shows the credentials step with its texts and links', () => {
    renderScreen(<LoginPage />, '/login/');
    expect(screen.getByText('Возвращение на маршрут')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Снова на связи' })).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Ostrel home' }).getAttribute('href')).toBe('/login/');
    expect(screen.getByLabelText('Логин или email').getAttribute('autocomplete')).toBe('username');
    expect(screen.getByLabelText('Пароль').getAttribute('autocomplete')).toBe('current-password');
    expect(screen.queryByLabelText('Код приложения')).toBeNull();
    expect(screen.getByRole('button', { name: 'Вход' })).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Забыли пароль?' }).getAttribute('href')).toBe('/reset-password/');
    expect(screen.getByRole('link', { name: 'Создать аккаунт' }).getAttribute('href')).toBe('/register/');
    expect(screen.queryByRole('alert')).toBeNull();
    // empty required fields block the submit
    expect(form().checkValidity()).toBe(false);
  });

  it('shows and hides the password without losing it', () => {
    renderScreen(<LoginPage />, '/login/');
    type('Пароль', 'secret');
    const toggle = screen.getByRole('button', { name: 'Показать пароль' });
    expect(toggle.getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(toggle);
    const field = screen.getByLabelText('Пароль') as HTMLInputElement;
    expect(field.type).toBe('text');
    expect(field.value).toBe('secret');
    expect(screen.getByRole('button', { name: 'Скрыть пароль' }).getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: 'Скрыть пароль' }));
    expect((screen.getByLabelText('Пароль') as HTMLInputElement).type).toBe('password');
  });

  it('asks for the app code after TWO_FACTOR_REQUIRED and sends it with the same credentials', async () => {
    service.set('POST /auth/login', (request) =>
      (request.body as { totpCode?: string }).totpCode === '123456'
        ? SIGNED_IN
        : { status: 401, body: { message: 'Введите код приложения', code: 'TWO_FACTOR_REQUIRED' } },
    );
    renderScreen(<LoginPage />, '/login/');
    fillCredentials();
    await submit();
    expect(screen.getByRole('alert').textContent).toBe('Введите код приложения');
    const codeField = screen.getByLabelText('Код приложения') as HTMLInputElement;
    expect(codeField.getAttribute('autocomplete')).toBe('one-time-code');
    expect(codeField.required).toBe(true);

    type('Код приложения', '12a345');
    expect(codeField.value).toBe('12345');
    expect(form().checkValidity()).toBe(false); // five digits cannot be submitted
    // A pasted "123 456" keeps all six digits: no length cap may cut it before the space goes.
    expect(codeField.hasAttribute('maxlength')).toBe(false);
    type('Код приложения', '123 456');
    expect(codeField.value).toBe('123456');
    expect(form().checkValidity()).toBe(true);
    await submit();

    const sent = service.calls('POST /auth/login').map((request) => request.body);
    expect(sent).toEqual([
      { login: 'alice', password: 'correct horse' },
      { login: 'alice', password: 'correct horse', totpCode: '123456' },
    ]);
    await waitFor(() => expect(location().textContent).toBe('/app/'));
    expect(location().dataset.navigation).toBe('REPLACE');
  });

  it('switches to the device step, keeps it on a wrong code, and goes back to the filled credentials', async () => {
    service.set('POST /auth/login', { status: 200, body: { challengeId: CHALLENGE } });
    service.set('POST /auth/login/device', { status: 400, body: { message: 'Неверный код' } });
    renderScreen(<LoginPage />, '/login/');
    fillCredentials();
    await submit();

    expect(screen.getByText('Подтвердите новое устройство').tagName).toBe('STRONG');
    expect(
      screen.getByText('Мы отправили код на привязанный email. Письмо может идти до 5 минут. Проверьте папку «Спам».'),
    ).toBeTruthy();
    const code = screen.getByLabelText('Код из письма');
    expect(document.activeElement).toBe(code);
    expect(screen.queryByLabelText('Логин или email')).toBeNull();
    expect(screen.getByRole('button', { name: 'Подтвердить устройство' })).toBeTruthy();

    type('Код из письма', '000-111');
    expect((code as HTMLInputElement).value).toBe('000111');
    await submit();
    expect(service.calls('POST /auth/login/device')[0]!.body).toEqual({ challengeId: CHALLENGE, code: '000111' });
    expect(screen.getByRole('alert').textContent).toBe('Неверный код');
    expect(screen.getByLabelText('Код из письма')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Вернуться ко входу' }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect((screen.getByLabelText('Логин или email') as HTMLInputElement).value).toBe('alice');
    expect((screen.getByLabelText('Пароль') as HTMLInputElement).value).toBe('correct horse');
    expect(location().textContent).toBe('/login/');
  });

  it('after an app code and a challenge, confirming sends only the challenge and the e-mail code, then follows next', async () => {
    service.set('POST /auth/login', (request) =>
      (request.body as { totpCode?: string }).totpCode
        ? { status: 200, body: { challengeId: CHALLENGE } }
        : { status: 401, body: { message: '2FA', code: 'TWO_FACTOR_REQUIRED' } },
    );
    service.set('POST /auth/login/device', SIGNED_IN);
    renderScreen(<LoginPage />, `/login/?next=${encodeURIComponent('/invite/?code=abc')}`);
    fillCredentials();
    await submit();
    type('Код приложения', '123456');
    await submit();
    expect(screen.queryByLabelText('Код приложения')).toBeNull();
    type('Код из письма', '654321');
    await submit();
    expect(service.calls('POST /auth/login/device')[0]!.body).toEqual({ challengeId: CHALLENGE, code: '654321' });
    await waitFor(() => expect(location().textContent).toBe('/invite/?code=abc'));
  });

  it('reads "Проверяем..." and cannot be pressed while a request runs; transport failures keep the typed values', async () => {
    let answer!: (value: 'network-error') => void;
    service.set('POST /auth/login', () => new Promise((resolve) => (answer = resolve)));
    renderScreen(<LoginPage />, '/login/');
    fillCredentials();
    await submit();
    const busy = screen.getByRole('button', { name: 'Проверяем...' }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    await submit(); // a second submit while busy sends nothing
    expect(service.calls('POST /auth/login')).toHaveLength(1);
    await act(async () => answer('network-error'));
    expect(screen.getByRole('alert').textContent).toBe('Не удалось подключиться к серверу.');
    expect(screen.getByRole('button', { name: 'Вход' })).toBeTruthy();
    expect((screen.getByLabelText('Логин или email') as HTMLInputElement).value).toBe('alice');
  });

  it('shows the fixed text for an answer with neither challenge nor token', async () => {
    service.set('POST /auth/login', { status: 200, body: { ok: true } });
    renderScreen(<LoginPage />, '/login/');
    fillCredentials();
    await submit();
    expect(screen.getByRole('alert').textContent).toBe('Некорректный ответ сервера');
  });

  it.each([
    ['https://evil.example/app/', '/app/'],
    ['//evil.example/app/', '/app/'],
    ['/\\evil.example', '/app/'],
    ['/\t/evil.example', '/app/'],
    ['app/', '/app/'],
    ['javascript:alert(1)', '/app/'],
    ['', '/app/'],
  ])('ignores next=%j and opens the workspace', async (next, expected) => {
    service.set('POST /auth/login', SIGNED_IN);
    renderScreen(<LoginPage />, `/login/?next=${encodeURIComponent(next)}`);
    fillCredentials();
    await submit();
    await waitFor(() => expect(location().textContent).toBe(expected));
  });
});

describe('localNextPath', () => {
  it.each([
    [null, '/app/'],
    ['/app/?communityId=1', '/app/?communityId=1'],
    ['/invite/?code=x%26y', '/invite/?code=x%26y'],
    ['/', '/'],
    ['//x', '/app/'],
    ['/\\x', '/app/'],
    ['/a\\b', '/app/'],
    ['/a\nb', '/app/'],
    ['http://x/', '/app/'],
  ])('%j -> %s', (next, expected) => {
    expect(localNextPath(next)).toBe(expected);
  });
});
