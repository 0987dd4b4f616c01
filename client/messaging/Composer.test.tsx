import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeService, type FakeService } from '../core/session/testing/fakeService';
import { ChatPane } from './ChatPane';
import { ATTACHMENTS_NOT_QUEUED } from './Composer';
import { FakeGateway } from './testing/fakeGateway';
import { message } from './testing/records';
import { setOfflineUser } from '../core/offline';

const shared = vi.hoisted(() => ({
  gateway: null as unknown,
  upload: null as unknown as (file: File, allowed: readonly string[]) => Promise<string>,
}));
vi.mock('../core/gateway', () => ({ connectGateway: () => shared.gateway, currentGateway: () => shared.gateway }));
vi.mock('./uploads', async (importOriginal) => ({
  ...(await importOriginal<typeof import('./uploads')>()),
  uploadFile: (file: File, allowed: readonly string[]) => shared.upload(file, allowed),
}));

const ME = 'a0000000-0000-4000-8000-00000000000a';
const A = 'chan-a';
const B = 'chan-b';
const post = (channel: string) => `POST /channels/${channel}/messages`;

let service: FakeService;
let uploads: { name: string; type: string; allowed: readonly string[] }[];

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
  setOfflineUser(ME);
  const gateway = new FakeGateway();
  gateway.connected = true;
  shared.gateway = gateway;
  uploads = [];
  shared.upload = async (file, allowed) => {
    uploads.push({ name: file.name, type: file.type, allowed });
    return `asset-${uploads.length}`;
  };
  service = installFakeService({
    [`GET /channels/${A}/messages?limit=50`]: { status: 200, body: [] },
    [`GET /channels/${B}/messages?limit=50`]: { status: 200, body: [] },
  });
});

afterEach(() => vi.unstubAllGlobals());

const composer = () => screen.getByLabelText<HTMLTextAreaElement>('Текст сообщения');
const chooser = () => screen.getByLabelText<HTMLInputElement>('Прикрепить файлы');
const trayNames = () => [...document.querySelectorAll('.ostrel-tray li span')].map((node) => node.textContent);

async function open(channelId = A) {
  const view = render(<ChatPane userId={ME} channelId={channelId} title="general" isConversation={false} isGroup={false} />);
  await screen.findByText('Начало линии #general');
  return view;
}

function choose(...files: File[]) {
  fireEvent.change(chooser(), { target: { files } });
}

describe('attachments', () => {
  it('shows the upload limit', async () => {
    await open();
    expect(screen.getByText('Изображения, видео и файлы до 500 МиБ')).toBeTruthy();
  });

  it('stages a batch in order and sends the ids with the text; blank text with a file still sends', async () => {
    service.set(post(A), (request) => ({
      status: 201,
      body: message({ channelId: A, sequence: 1, clientId: (request.body as { clientId: string }).clientId }),
    }));
    await open();
    choose(new File(['a'], 'a.pdf', { type: 'application/pdf' }), new File(['b'], 'b.png', { type: 'image/png' }));
    await waitFor(() => expect(trayNames()).toEqual(['a.pdf', 'b.png']));
    expect(uploads.map((upload) => upload.allowed)).toEqual([
      expect.arrayContaining(['application/pdf', 'video/webm']),
      expect.arrayContaining(['application/pdf', 'video/webm']),
    ]);
    fireEvent.change(composer(), { target: { value: '   ' } });
    fireEvent.keyDown(composer(), { key: 'Enter' });
    await waitFor(() => expect(trayNames()).toEqual([]));
    expect(service.calls(post(A))[0]!.body).toMatchObject({ content: '', attachmentIds: ['asset-1', 'asset-2'] });
  });

  it('gives text and files back when a send with attachments fails, and queues nothing', async () => {
    service.set(post(A), 'network-error');
    await open();
    choose(new File(['a'], 'a.pdf', { type: 'application/pdf' }));
    await waitFor(() => expect(trayNames()).toEqual(['a.pdf']));
    fireEvent.change(composer(), { target: { value: 'смотри файл' } });
    fireEvent.keyDown(composer(), { key: 'Enter' });
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain(ATTACHMENTS_NOT_QUEUED));
    expect(composer().value).toBe('смотри файл');
    expect(trayNames()).toEqual(['a.pdf']);
    expect(document.querySelectorAll('.ostrel-message')).toHaveLength(0);
    expect(screen.queryByText('Офлайн: текст сохранится')).toBeNull();
  });

  it('adds none of a batch when one file fails, and shows its text', async () => {
    shared.upload = async (file) => {
      uploads.push({ name: file.name, type: file.type, allowed: [] });
      if (file.name === 'bad.txt') throw new Error('Файл не прошёл проверку безопасности');
      return `asset-${uploads.length}`;
    };
    await open();
    choose(
      new File(['a'], 'good.pdf', { type: 'application/pdf' }),
      new File(['b'], 'bad.txt', { type: 'text/plain' }),
      new File(['c'], 'never.pdf', { type: 'application/pdf' }),
    );
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('Файл не прошёл проверку безопасности'));
    expect(uploads.map((upload) => upload.name)).toEqual(['good.pdf', 'bad.txt']);
    expect(trayNames()).toEqual([]);
    // An error without text gets the fallback.
    shared.upload = async () => {
      throw new Error('');
    };
    choose(new File(['a'], 'x.pdf', { type: 'application/pdf' }));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('Файл не загружен'));
  });

  it('pastes a nameless picture with text: the text at the caret, the picture staged with a made-up name', async () => {
    await open();
    fireEvent.change(composer(), { target: { value: 'начало конец' } });
    composer().setSelectionRange(7, 7);
    const picture = new File([new Uint8Array([137, 80, 78, 71])], '', { type: 'image/png' });
    const before = Date.now();
    const pasted = fireEvent.paste(composer(), {
      clipboardData: { files: [picture], getData: (kind: string) => (kind === 'text/plain' ? 'середина ' : '') },
    });
    expect(pasted).toBe(false);
    expect(composer().value).toBe('начало середина конец');
    await waitFor(() => expect(trayNames()).toHaveLength(1));
    const name = trayNames()[0]!;
    expect(name).toMatch(/^clipboard-\d+\.png$/);
    expect(Number(name.slice(10, -4))).toBeGreaterThanOrEqual(before);
  });

  it('leaves a paste without pictures to the platform', async () => {
    await open();
    const pasted = fireEvent.paste(composer(), {
      clipboardData: { files: [new File(['x'], 'a.pdf', { type: 'application/pdf' })], getData: () => 'text' },
    });
    expect(pasted).toBe(true);
    expect(uploads).toHaveLength(0);
  });

  it('keeps staged files with the channel they were staged in', async () => {
    const view = await open();
    choose(new File(['a'], 'a.pdf', { type: 'application/pdf' }));
    await waitFor(() => expect(trayNames()).toEqual(['a.pdf']));
    view.rerender(<ChatPane userId={ME} channelId={B} title="general" isConversation={false} isGroup={false} />);
    await act(async () => undefined);
    expect(trayNames()).toEqual([]);
    view.rerender(<ChatPane userId={ME} channelId={A} title="general" isConversation={false} isGroup={false} />);
    await waitFor(() => expect(trayNames()).toEqual(['a.pdf']));
  });
});
