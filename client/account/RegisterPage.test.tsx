import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeService } from '../core/session/testing/fakeService';
import { RegisterPage } from './RegisterPage';
import { ResetPasswordPage } from './ResetPasswordPage';
import { currentAddress, renderScreen, startSignedOut } from './testing/renderScreen';
import { VerifyEmailPage } from './VerifyEmailPage';

let service: FakeService;

beforeEach(() => {
  service = startSignedOut();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

const field = (label: string | RegExp) => screen.getByLabelText(label) as HTMLInputElement;
function type(label: string | RegExp, value: string) {
  fireEvent.change(screen.getByLabelText(label), { target: { value } });
}
async function submitForm(button: string) {
  await act(async () => {
    fireEvent.submit(screen.getByRole('button', { name: button }).closest('form')!);
  });
}

describe('registration', () => {
  function fill(email: string) {
    type(/^Email/, email);
    type('Имя пользователя', 'new_user');
    type('Отображаемое имя', ' Новый ');
    type(/^Пароль/, 'long enough');
  }

  it('shows its texts and checks the fields', () => {
    renderScreen(<RegisterPage />, '/register/');
    expect(screen.getByText('Новая точка')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Создайте свой маршрут' })).toBeTruthy();
    expect(
      screen.getByText('Уникальное имя помогает друзьям найти вас. Отображаемое имя можно менять в любое время.'),
    ).toBeTruthy();
    expect(screen.getByText('необязательно, можно добавить позже')).toBeTruthy();
    expect(screen.getByText('минимум 8 символов')).toBeTruthy();
    expect(field(/^Пароль/).getAttribute('autocomplete')).toBe('new-password');
    expect(screen.getByRole('button', { name: 'Показать пароль' })).toBeTruthy();
    expect(screen.getByText(/Уже есть аккаунт\?/)).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Войти' }).getAttribute('href')).toBe('/login/');

    const form = screen.getByRole('button', { name: 'Создать учётную запись' }).closest('form')!;
    fill('');
    expect(form.checkValidity()).toBe(true); // e-mail is optional
    for (const [handle, valid] of [
      ['ab', false],
      ['a b', false],
      ['al-ice', false],
      ['Alice_01', true],
    ] as const) {
      type('Имя пользователя', handle);
      expect(form.checkValidity(), handle).toBe(valid);
    }
    type(/^Пароль/, 'short');
    expect(form.checkValidity()).toBe(false);
  });

  it('removes a leading at sign at once', () => {
    renderScreen(<RegisterPage />, '/register/');
    type('Имя пользователя', '@alice');
    expect(field('Имя пользователя').value).toBe('alice');
  });

  it('sends the e-mail trimmed and lower-cased and opens the verification with it', async () => {
    service.set('POST /auth/register', { status: 201, body: { verificationRequired: true } });
    renderScreen(<RegisterPage />, '/register/');
    fill('  New.User+tag@Example.COM ');
    await submitForm('Создать учётную запись');
    expect(service.calls('POST /auth/register')[0]!.body).toEqual({
      email: 'new.user+tag@example.com',
      handle: 'new_user',
      displayName: ' Новый ',
      password: 'long enough',
    });
    await waitFor(() => expect(currentAddress()).toBe('/verify-email/?email=new.user%2Btag%40example.com'));
  });

  it('leaves the e-mail out when empty and goes to sign-in when no verification is needed', async () => {
    service.set('POST /auth/register', { status: 201, body: { verificationRequired: false } });
    renderScreen(<RegisterPage />, '/register/');
    fill('   ');
    await submitForm('Создать учётную запись');
    expect(service.calls('POST /auth/register')[0]!.body).not.toHaveProperty('email');
    await waitFor(() => expect(currentAddress()).toBe('/login/'));
  });

  it('is busy while the request runs and shows the failure, keeping the values', async () => {
    let answer!: (value: { status: number; body: unknown }) => void;
    service.set('POST /auth/register', () => new Promise((resolve) => (answer = resolve)));
    renderScreen(<RegisterPage />, '/register/');
    fill('a@b.co');
    await submitForm('Создать учётную запись');
    expect((screen.getByRole('button', { name: 'Создаём...' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer({ status: 409, body: { message: 'Имя занято' } }));
    expect(screen.getByRole('alert').textContent).toBe('Имя занято');
    expect(field('Имя пользователя').value).toBe('new_user');
    expect(currentAddress()).toBe('/register/');
  });
});

describe('e-mail verification', () => {
  it('fills the address from the page, keeps six digits of a pasted code, and enables the buttons accordingly', () => {
    renderScreen(<VerifyEmailPage />, '/verify-email/?email=a%40b.co');
    expect(screen.getByText('Проверка сигнала')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Введите код' })).toBeTruthy();
    expect(
      screen.getByText('Мы отправили шестизначный код на вашу почту. Он действует 15 минут и используется один раз.'),
    ).toBeTruthy();
    expect(field('Email').value).toBe('a@b.co');
    const code = field('Код из письма');
    expect(document.activeElement).toBe(code);
    expect(code.getAttribute('autocomplete')).toBe('one-time-code');
    const verify = screen.getByRole('button', { name: 'Подтвердить email' }) as HTMLButtonElement;
    const resend = screen.getByRole('button', { name: 'Отправить новый код' }) as HTMLButtonElement;
    expect(verify.disabled).toBe(true);
    type('Код из письма', '12-34-5');
    expect(code.value).toBe('12345');
    expect(verify.disabled).toBe(true);
    type('Код из письма', '12-34-56-78');
    expect(code.value).toBe('123456');
    expect(verify.disabled).toBe(false);
    expect(resend.disabled).toBe(false);
    type('Email', '');
    expect(resend.disabled).toBe(true);
  });

  it.each([
    ['with the service message', { message: 'Готово!' }, 'Готово!'],
    ['without one', {}, 'Email подтверждён'],
  ])('shows the success panel %s', async (_name, body, text) => {
    service.set('POST /auth/verify-email', { status: 200, body });
    renderScreen(<VerifyEmailPage />, '/verify-email/?email=a%40b.co');
    type('Код из письма', '123456');
    await submitForm('Подтвердить email');
    expect(service.calls('POST /auth/verify-email')[0]!.body).toEqual({ email: 'a@b.co', code: '123456' });
    expect(screen.getByText('Email подтверждён', { selector: 'strong' })).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe(text);
    expect(screen.getByRole('link', { name: 'Войти в Ostrel' }).getAttribute('href')).toBe('/login/');
    expect(screen.queryByLabelText('Код из письма')).toBeNull();
  });

  it('shows a refused code and the outcomes of sending a new one', async () => {
    service.set('POST /auth/verify-email', { status: 400, body: { message: 'Код истёк' } });
    service.set('POST /auth/verify-email/resend', { status: 202, body: {} });
    renderScreen(<VerifyEmailPage />, '/verify-email/');
    type('Email', 'a@b.co');
    type('Код из письма', '123456');
    await submitForm('Подтвердить email');
    expect(screen.getByRole('status').textContent).toBe('Код истёк');

    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Отправить новый код' })));
    expect(service.calls('POST /auth/verify-email/resend')[0]!.body).toEqual({ email: 'a@b.co' });
    expect(screen.getByRole('status').textContent).toBe('Новый код отправлен. Проверьте входящие и папку «Спам».');

    service.set('POST /auth/verify-email/resend', { status: 429, body: {} });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Отправить новый код' })));
    expect(screen.getByRole('status').textContent).toBe('Request failed');
  });
});

describe('password reset', () => {
  it('without a token asks for the e-mail only and says the same whether or not the account exists', async () => {
    service.set('POST /auth/password/forgot', { status: 202, body: {} });
    renderScreen(<ResetPasswordPage />, '/reset-password/');
    expect(screen.getByText('Восстановление')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Верните доступ' })).toBeTruthy();
    expect(
      screen.getByText('Токен сброса одноразовый. После смены пароля Ostrel завершит все активные сессии.'),
    ).toBeTruthy();
    expect(screen.queryByLabelText('Новый пароль')).toBeNull();
    expect(screen.getByRole('link', { name: 'Вернуться ко входу' }).getAttribute('href')).toBe('/login/');
    type('Email', 'a@b.co');
    await submitForm('Отправить письмо');
    expect(service.calls('POST /auth/password/forgot')[0]!.body).toEqual({ email: 'a@b.co' });
    expect(screen.getByRole('status').textContent).toBe('Если аккаунт существует, письмо уже отправлено.');
  });

  it('with a token asks for the new password only; a second press sends the same token again', async () => {
    service.set('POST /auth/password/reset', { status: 200, body: {} });
    renderScreen(<ResetPasswordPage />, '/reset-password/?token=t0k%2Ben');
    expect(screen.queryByLabelText('Email')).toBeNull();
    const password = field('Новый пароль');
    expect(password.type).toBe('password');
    expect(password.minLength).toBe(8);
    type('Новый пароль', 'brand new pw');
    await submitForm('Сменить пароль');
    expect(screen.getByRole('status').textContent).toBe('Пароль изменён. Все прежние сессии завершены.');
    expect(currentAddress()).toBe('/reset-password/?token=t0k%2Ben');

    service.set('POST /auth/password/reset', { status: 400, body: { message: 'Токен уже использован' } });
    await submitForm('Сменить пароль');
    const sent = service.calls('POST /auth/password/reset').map((request) => request.body);
    expect(sent).toEqual([
      { token: 't0k+en', password: 'brand new pw' },
      { token: 't0k+en', password: 'brand new pw' },
    ]);
    expect(screen.getByRole('status').textContent).toBe('Токен уже использован');
  });
});
