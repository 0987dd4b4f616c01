import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setAccessToken } from '../core/api';
import { MEDIA_PREFERENCES_EVENT } from '../core/offline/mediaPreferences';
import { MEDIA_PREFERENCES_KEY } from '../core/offline/settings';
import { ALICE, installFakeService, type FakeService } from '../core/session/testing/fakeService';
import { AccountSettings } from './AccountSettings';
import { deviceOptions, sessionDevice } from './accountSettings';
import { renderScreen } from './testing/renderScreen';

const upload = vi.hoisted(() => ({ file: vi.fn<(file: File, allowed: readonly string[]) => Promise<string>>() }));
vi.mock('../messaging', async (importOriginal) => {
  const original = await importOriginal<typeof import('../messaging')>();
  return {
    ...original,
    uploadFile: (file: File, allowed: readonly string[]) =>
      upload.file.getMockImplementation() ? upload.file(file, allowed) : original.uploadFile(file, allowed),
  };
});

let service: FakeService;

function stubDevices(devices: Partial<MediaDeviceInfo>[] | 'missing' | 'failing') {
  const listeners = new Set<() => void>();
  const media =
    devices === 'missing'
      ? undefined
      : {
          enumerateDevices: vi.fn(async () => {
            if (devices === 'failing') throw new Error('denied');
            return devices;
          }),
          addEventListener: (_: string, listener: () => void) => listeners.add(listener),
          removeEventListener: (_: string, listener: () => void) => listeners.delete(listener),
        };
  Object.defineProperty(navigator, 'mediaDevices', { configurable: true, value: media });
  return { change: () => listeners.forEach((listener) => listener()), listeners };
}

beforeEach(() => {
  setAccessToken(null);
  localStorage.clear();
  stubDevices([]);
  service = installFakeService({
    'POST /auth/refresh': { status: 200, body: { accessToken: 'tok' } },
    'GET /me': { status: 200, body: { ...ALICE, emailVerified: false, email: null } },
    'GET /auth/sessions': { status: 200, body: [] },
  });
});

afterEach(() => {
  upload.file.mockReset();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function open() {
  renderScreen(<AccountSettings />);
  await screen.findByText(`@${ALICE.handle}`);
}

describe('session device rule', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Windows'],
    ['Mozilla/5.0 (Windows; Android 14)', 'Windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macOS'],
    ['Mozilla/5.0 (Linux; Android 14)', 'Android'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)', 'iPhone'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'Веб-браузер'],
    ['', 'Неизвестное устройство'],
    [undefined, 'Неизвестное устройство'],
    [null, 'Неизвестное устройство'],
  ])('%j is shown as %s', (agent, device) => {
    expect(sessionDevice(agent)).toBe(device);
  });
});

describe('device choices', () => {
  it('puts the system device first, leaves out "default" and numbers unlabelled devices per kind', () => {
    const devices = [
      { deviceId: 'default', kind: 'audioinput', label: 'Default' },
      { deviceId: 'a', kind: 'audioinput', label: '' },
      { deviceId: 'o', kind: 'audiooutput', label: '' },
      { deviceId: 'b', kind: 'audioinput', label: '' },
      { deviceId: 'v', kind: 'videoinput', label: '' },
      { deviceId: 'p', kind: 'audiooutput', label: 'Наушники' },
    ] as MediaDeviceInfo[];
    expect(deviceOptions(devices, 'audioinput').map((option) => option.label)).toEqual([
      'Системный',
      'Микрофон 1',
      'Микрофон 2',
    ]);
    expect(deviceOptions(devices, 'audiooutput')).toEqual([
      { value: 'default', label: 'Системное' },
      { value: 'o', label: 'Устройство 1' },
      { value: 'p', label: 'Наушники' },
    ]);
  });

  it('lists the devices when the pane opens and again on every change', async () => {
    const devices = [{ deviceId: 'a', kind: 'audioinput', label: '' }] as MediaDeviceInfo[];
    const platform = stubDevices(devices);
    await open();
    const choice = screen.getByLabelText('Микрофон') as HTMLSelectElement;
    await waitFor(() => expect([...choice.options].map((option) => option.text)).toEqual(['Системный', 'Микрофон 1']));
    devices.push({ deviceId: 'b', kind: 'audioinput', label: 'USB' } as MediaDeviceInfo);
    act(() => platform.change());
    await waitFor(() => expect([...choice.options].map((option) => option.text)).toEqual(['Системный', 'Микрофон 1', 'USB']));
  });

  it.each([
    ['missing', 'Браузер не предоставляет доступ к аудиоустройствам'],
    ['failing', 'Не удалось получить список аудиоустройств'],
  ] as const)('a %s device listing is reported', async (kind, text) => {
    stubDevices(kind);
    await open();
    expect((await screen.findByRole('alert')).textContent).toBe(text);
  });
});

describe('audio preferences', () => {
  it('stores and announces every change as a whole object', async () => {
    localStorage.setItem(MEDIA_PREFERENCES_KEY, JSON.stringify({ inputMode: 'ptt', noiseSuppression: 'x' }));
    const heard = vi.fn();
    window.addEventListener(MEDIA_PREFERENCES_EVENT, (event) => heard((event as CustomEvent).detail));
    await open();
    expect(screen.getByRole('button', { name: 'PTT · Space' }).getAttribute('aria-pressed')).toBe('true');
    const slider = screen.getByLabelText('Шумоподавление 50%');
    fireEvent.change(slider, { target: { value: '35' } });
    expect(screen.getByLabelText('Шумоподавление 35%')).toBe(slider);
    expect((slider as HTMLInputElement).style.background).toContain('35%');
    const stored = { inputDeviceId: 'default', outputDeviceId: 'default', inputMode: 'ptt', noiseSuppression: 35 };
    expect(JSON.parse(localStorage.getItem(MEDIA_PREFERENCES_KEY)!)).toEqual(stored);
    expect(heard).toHaveBeenLastCalledWith(stored);
    fireEvent.click(screen.getByRole('button', { name: 'Voice' }));
    expect(heard).toHaveBeenLastCalledWith({ ...stored, inputMode: 'voice' });
    expect(screen.getByRole('button', { name: 'Voice' }).getAttribute('aria-pressed')).toBe('true');
  });
});

describe('profile', () => {
  it('does not send a name of spaces; Escape closes; a saved name shows the notice for 3.2 s', async () => {
    service.set('PATCH /me', { status: 200, body: {} });
    await open();
    fireEvent.click(screen.getByRole('button', { name: 'Изменить ник' }));
    const field = screen.getByRole('textbox', { name: 'Новый ник' });
    expect((field as HTMLInputElement).value).toBe(ALICE.displayName);
    fireEvent.change(field, { target: { value: '   ' } });
    fireEvent.submit(field.closest('form')!);
    expect(service.calls('PATCH /me')).toHaveLength(0);
    expect(screen.getByRole('textbox', { name: 'Новый ник' })).toBeTruthy();
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(screen.queryByRole('textbox', { name: 'Новый ник' })).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Изменить ник' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Новый ник' }), { target: { value: '  Алиса Новая ' } });
    service.set('GET /me', { status: 200, body: { ...ALICE, displayName: 'Алиса Новая' } });
    vi.useFakeTimers({ shouldAdvanceTime: true });
    fireEvent.submit(screen.getByRole('textbox', { name: 'Новый ник' }).closest('form')!);
    expect(await screen.findByText('Ник обновлён')).toBeTruthy();
    expect(service.calls('PATCH /me')[0]!.body).toEqual({ displayName: 'Алиса Новая' });
    expect(screen.getByText('Алиса Новая')).toBeTruthy();
    await act(async () => vi.advanceTimersByTimeAsync(2800));
    expect(screen.queryByText('Ник обновлён')).not.toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(500));
    expect(screen.queryByText('Ник обновлён')).toBeNull();
  });

  it('keeps the editor open with the failure, or the fixed text', async () => {
    service.set('PATCH /me', { status: 500, body: '' });
    await open();
    fireEvent.click(screen.getByRole('button', { name: 'Изменить ник' }));
    fireEvent.submit(screen.getByRole('textbox', { name: 'Новый ник' }).closest('form')!);
    expect((await screen.findByRole('alert')).textContent).toMatch(/.+/);
    expect(screen.getByRole('textbox', { name: 'Новый ник' })).toBeTruthy();
  });

  it('refuses an avatar of the wrong type with the upload message, and offers "Удалить" only with an avatar', async () => {
    await open();
    expect((screen.getByRole('button', { name: 'Удалить' }) as HTMLButtonElement).disabled).toBe(true);
    const picker = screen.getByLabelText('Загрузить аватар') as HTMLInputElement;
    const file = new File(['x'], 'a.gif', { type: 'image/gif' });
    fireEvent.change(picker, { target: { files: [file] } });
    expect((await screen.findByRole('alert')).textContent).toBe('Этот тип файла не поддерживается');
    expect(picker.value).toBe('');
  });
});

describe('avatar', () => {
  it('uploads the same file twice in a row, each time with the picture types, then sets and reloads', async () => {
    upload.file.mockImplementation(async () => '00000000-0000-4000-8000-00000000a001');
    service.set('PATCH /me', { status: 200, body: {} });
    await open();
    const picker = screen.getByLabelText('Загрузить аватар') as HTMLInputElement;
    const file = new File(['png'], 'face.png', { type: 'image/png' });
    for (const round of [1, 2]) {
      fireEvent.change(picker, { target: { files: [file] } });
      await waitFor(() => expect(service.calls('PATCH /me')).toHaveLength(round));
      await waitFor(() => expect(picker.disabled).toBe(false));
      expect(picker.value).toBe('');
    }
    expect(upload.file).toHaveBeenCalledTimes(2);
    expect(upload.file.mock.calls[0]![1]).toEqual(['image/jpeg', 'image/png', 'image/webp']);
    expect(service.calls('PATCH /me')[1]!.body).toEqual({ avatarAssetId: '00000000-0000-4000-8000-00000000a001' });
    expect(await screen.findByText('Аватар обновлён')).toBeTruthy();
  });

  it('a failed upload keeps the old avatar and shows the fixed text when the failure has none', async () => {
    upload.file.mockImplementation(async () => {
      throw new Error('');
    });
    await open();
    fireEvent.change(screen.getByLabelText('Загрузить аватар'), { target: { files: [new File(['x'], 'a.png', { type: 'image/png' })] } });
    expect((await screen.findByRole('alert')).textContent).toBe('Аватар не загружен');
    expect(service.calls('PATCH /me')).toHaveLength(0);
  });
});

describe('e-mail', () => {
  it('sends a code, confirms it, and "Изменить адрес" gives the address back', async () => {
    service.set('POST /auth/email/request', { status: 202, body: { sent: true } });
    await open();
    const address = screen.getByRole('textbox', { name: 'Email' }) as HTMLInputElement;
    fireEvent.change(address, { target: { value: 'alice@example.com' } });
    fireEvent.click(screen.getByRole('button', { name: 'Отправить код' }));
    await screen.findByLabelText('Код из письма');
    expect(address.disabled).toBe(true);
    expect(screen.getByText('Код отправлен на alice@example.com. Проверьте также папку «Спам».')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Изменить адрес' }));
    expect(screen.queryByLabelText('Код из письма')).toBeNull();
    expect(address.disabled).toBe(false);

    fireEvent.click(screen.getByRole('button', { name: 'Отправить код' }));
    fireEvent.change(await screen.findByLabelText('Код из письма'), { target: { value: '12a3456' } });
    service.set('POST /auth/email/confirm', { status: 400, body: { message: 'The code is incorrect' } });
    fireEvent.click(screen.getByRole('button', { name: 'Подтвердить email' }));
    expect((await screen.findByRole('alert')).textContent).toBe('The code is incorrect');
    service.set('POST /auth/email/confirm', { status: 200, body: {} });
    service.set('GET /me', { status: 200, body: { ...ALICE, email: 'alice@example.com', emailVerified: true } });
    fireEvent.click(screen.getByRole('button', { name: 'Подтвердить email' }));
    expect(await screen.findByText('Подтверждён')).toBeTruthy();
    expect(service.calls('POST /auth/email/confirm')[1]!.body).toEqual({ email: 'alice@example.com', code: '123456' });
    expect(screen.getByText('Email подтверждён')).toBeTruthy();
  });
});

describe('two-factor and sessions', () => {
  it('sets up with the code as typed; replacing an enabled secret asks for the password first', async () => {
    service.set('POST /auth/2fa/setup', {
      status: 403,
      body: { message: 'Confirm with your password or an authenticator code', code: 'REAUTHENTICATION_REQUIRED' },
    });
    await open();
    fireEvent.click(screen.getByRole('button', { name: 'Настроить TOTP' }));
    const password = await screen.findByLabelText('Пароль');
    fireEvent.change(password, { target: { value: 'secret words' } });
    service.set('POST /auth/2fa/setup', { status: 200, body: { secret: 'JBSWY3DPEHPK3PXP', otpauthUrl: 'otpauth://x' } });
    fireEvent.click(screen.getByRole('button', { name: 'Продолжить' }));
    expect(await screen.findByText('JBSWY3DPEHPK3PXP')).toBeTruthy();
    expect(service.calls('POST /auth/2fa/setup')[1]!.body).toEqual({ password: 'secret words' });
    service.set('POST /auth/2fa/confirm', { status: 200, body: { enabled: true } });
    fireEvent.change(screen.getByPlaceholderText('000000'), { target: { value: ' 123456' } });
    fireEvent.click(screen.getByRole('button', { name: 'Подтвердить' }));
    expect(await screen.findByText('Двухфакторная защита включена')).toBeTruthy();
    expect(service.calls('POST /auth/2fa/confirm')[0]!.body).toEqual({ code: ' 123456' });
    expect(screen.getByRole('button', { name: 'Настроить TOTP' })).toBeTruthy();
  });

  it('lists the sessions and ends one, loading the list again', async () => {
    const sessions = [
      { id: 's1', userAgent: 'Mozilla/5.0 (Windows NT 10.0)', lastSeenAt: '2026-01-02T10:00:00Z' },
      { id: 's2', userAgent: '', lastSeenAt: '2026-01-03T10:00:00Z' },
    ];
    service.set('GET /auth/sessions', { status: 200, body: sessions });
    service.set('DELETE /auth/sessions/s1', { status: 204 });
    await open();
    const card = screen.getByRole('region', { name: 'Активные сессии' });
    await within(card).findByText('Windows');
    expect(within(card).getByText('Неизвестное устройство')).toBeTruthy();
    expect(within(card).getAllByText(/^Активность: /)).toHaveLength(2);
    service.set('GET /auth/sessions', { status: 200, body: [sessions[1]] });
    fireEvent.click(within(card).getAllByRole('button', { name: 'Завершить' })[0]!);
    await waitFor(() => expect(within(card).queryByText('Windows')).toBeNull());
    expect(service.calls('DELETE /auth/sessions/s1')).toHaveLength(1);
  });
});
