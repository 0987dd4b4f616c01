import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { renderScreen } from '../account/testing/renderScreen';
import { setAccessToken } from '../core/api';
import { PERMISSIONS, type Role } from '../core/protocol';
import { ALICE, installFakeService, type FakeService } from '../core/session/testing/fakeService';
import { CommunitySettings } from './CommunitySettings';
import { roleSummary, rolePosition } from './roleTexts';
import { community, uuid } from './testing/fixtures';

const role = (n: number, extra: Partial<Role>): Role => ({
  id: uuid(500 + n),
  name: `Роль ${n}`,
  color: null,
  position: n,
  permissions: 0,
  isDefault: false,
  ...extra,
});

const everyone = role(0, { name: 'everyone', isDefault: true, permissions: PERMISSIONS.VIEW_CHANNEL });
const guide = role(7, { name: 'Проводник', permissions: PERMISSIONS.SPEAK | PERMISSIONS.MUTE_MEMBERS | PERMISSIONS.KICK_MEMBERS });
const plain = role(12, { name: 'Без цвета', color: null, permissions: PERMISSIONS.SPEAK });
const club = community(610, 'Клуб', { ownerId: ALICE.id, description: 'Горы', roles: [everyone, guide, plain] });

let service: FakeService;
const props = () => ({ refresh: vi.fn(async () => undefined), onSaved: vi.fn(), onDeleted: vi.fn() });

beforeEach(() => {
  setAccessToken(null);
  service = installFakeService({
    'POST /auth/refresh': { status: 200, body: { accessToken: 'tok' } },
    'GET /me': { status: 200, body: ALICE },
  });
});

function open(handlers = props()) {
  renderScreen(<CommunitySettings community={club} {...handlers} />);
  return handlers;
}

describe('role list texts', () => {
  it.each([
    [{ isDefault: true, permissions: 5 }, 'Роль по умолчанию'],
    [{ isDefault: false, permissions: guide.permissions }, '3 разрешений'],
    [{ isDefault: false, permissions: 0 }, '0 разрешений'],
    [{ isDefault: false, permissions: 131071 }, '17 разрешений'],
  ])('%o reads %s', (entry, text) => {
    expect(roleSummary(entry)).toBe(text);
  });

  it.each([
    [7, '07'],
    [12, '12'],
    [0, '00'],
  ])('position %i reads %s', (position, text) => {
    expect(rolePosition(position)).toBe(text);
  });

  it('lists every role with swatch, summary, position and its edit button', () => {
    open();
    const list = screen.getByRole('heading', { name: 'Роли' }).parentElement!.querySelector('ul')!;
    const rows = within(list).getAllByRole('listitem').map((row) => row.textContent);
    expect(rows[0]).toContain('Роль по умолчанию');
    expect(rows[1]).toContain('3 разрешений');
    expect(rows[1]).toContain('07');
    expect(rows[2]).toContain('12');
    expect(screen.getByRole('button', { name: 'Редактировать роль everyone' }).getAttribute('title')).toBe('Редактировать роль');
  });
});

describe('community settings', () => {
  it('sends the name as typed and a description of spaces as null, then hands over the answer', async () => {
    const answer = { ...club, name: ' Новый клуб', description: null };
    service.set(`PATCH /communities/${club.id}`, { status: 200, body: answer });
    const handlers = open();
    fireEvent.change(screen.getByLabelText('Название', { selector: 'input[minlength]' }), { target: { value: ' Новый клуб' } });
    fireEvent.change(screen.getByLabelText('Описание'), { target: { value: '   ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Сохранить' }));
    expect(await screen.findByText('Изменения сообщества сохранены')).toBeTruthy();
    expect(service.calls(`PATCH /communities/${club.id}`)[0]!.body).toEqual({ name: ' Новый клуб', description: null });
    expect(handlers.onSaved).toHaveBeenCalledWith(expect.objectContaining({ id: club.id, name: ' Новый клуб' }));
  });

  it('shows a failure in its own line and keeps what was typed', async () => {
    service.set(`PATCH /communities/${club.id}`, { status: 400, body: { message: 'name: Too short' } });
    open();
    const field = screen.getByLabelText('Описание') as HTMLTextAreaElement;
    fireEvent.change(field, { target: { value: ' Про реки ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Сохранить' }));
    expect((await screen.findByRole('alert')).textContent).toBe('name: Too short');
    expect(field.value).toBe(' Про реки ');
    expect(service.calls(`PATCH /communities/${club.id}`)[0]!.body).toEqual({ name: 'Клуб', description: 'Про реки' });
  });

  it('creates a role with the colour and the ticked bits, then empties the name and the bits but keeps the colour', async () => {
    service.set(`POST /communities/${club.id}/roles`, { status: 201, body: {} });
    const handlers = open();
    const card = screen.getByRole('region', { name: 'Новая роль' });
    fireEvent.change(within(card).getByLabelText('Название'), { target: { value: 'Страж' } });
    fireEvent.input(within(card).getByLabelText('Цвет'), { target: { value: '#ff0000' } });
    fireEvent.click(within(card).getByLabelText('Управлять голосом участников'));
    fireEvent.click(within(card).getByLabelText('Исключать участников'));
    fireEvent.click(within(card).getByRole('button', { name: 'Создать роль' }));
    expect(await screen.findByText('Роль создана')).toBeTruthy();
    expect(service.calls(`POST /communities/${club.id}/roles`)[0]!.body).toEqual({
      name: 'Страж',
      color: '#ff0000',
      permissions: PERMISSIONS.MUTE_MEMBERS | PERMISSIONS.KICK_MEMBERS,
    });
    expect(handlers.refresh).toHaveBeenCalled();
    expect((within(card).getByLabelText('Название') as HTMLInputElement).value).toBe('');
    expect((within(card).getByLabelText('Исключать участников') as HTMLInputElement).checked).toBe(false);
    expect((within(card).getByLabelText('Цвет') as HTMLInputElement).value).toBe('#ff0000');
  });

  it('edits a colourless role starting from "#31dfc4" and saves it with that colour', async () => {
    service.set(`PATCH /communities/${club.id}/roles/${plain.id}`, { status: 200, body: {} });
    open();
    fireEvent.click(screen.getByRole('button', { name: 'Редактировать роль Без цвета' }));
    const editor = screen.getByText('Редактирование роли').closest('.ws-role-editor') as HTMLElement;
    expect((within(editor).getByLabelText('Цвет') as HTMLInputElement).value).toBe('#31dfc4');
    expect((within(editor).getByLabelText('Говорить') as HTMLInputElement).checked).toBe(true);
    fireEvent.click(within(editor).getByRole('button', { name: 'Сохранить роль' }));
    expect(await screen.findByText('Роль обновлена')).toBeTruthy();
    expect(service.calls(`PATCH /communities/${club.id}/roles/${plain.id}`)[0]!.body).toEqual({
      name: 'Без цвета',
      color: '#31dfc4',
      permissions: PERMISSIONS.SPEAK,
    });
    expect(screen.queryByText('Редактирование роли')).toBeNull();
  });

  it.each([
    ['ПОДТВЕРДИТЬ', true],
    ['подтвердить', false],
    [' ПОДТВЕРДИТЬ', false],
    ['ПОДТВЕРДИТЬ ', false],
    ['ПОДТВЕРДИТ', false],
  ])('the delete button for %j: enabled %s', (word, enabled) => {
    open();
    fireEvent.change(screen.getByLabelText('Введите ПОДТВЕРДИТЬ'), { target: { value: word } });
    expect((screen.getByRole('button', { name: 'Удалить сообщество' }) as HTMLButtonElement).disabled).toBe(!enabled);
  });

  it('deletes after the word and tells the workspace', async () => {
    service.set(`DELETE /communities/${club.id}`, { status: 204 });
    const handlers = open();
    expect(screen.getByLabelText('Введите ПОДТВЕРДИТЬ').getAttribute('autocomplete')).toBe('off');
    fireEvent.change(screen.getByLabelText('Введите ПОДТВЕРДИТЬ'), { target: { value: 'ПОДТВЕРДИТЬ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Удалить сообщество' }));
    await waitFor(() => expect(handlers.onDeleted).toHaveBeenCalled());
    expect(service.calls(`DELETE /communities/${club.id}`)).toHaveLength(1);
  });

  it('offers "Удалить" only while there is a picture; the hint names the limit', () => {
    open();
    expect(screen.queryByRole('button', { name: 'Удалить' })).toBeNull();
    expect(screen.getByText('PNG, JPEG или WebP, до 500 МиБ')).toBeTruthy();
  });
});
