import { api } from '../core/api';
import { offlineUser } from '../core/offline';
import {
  ATTACHMENT_MIME_TYPES,
  IMAGE_MIME_TYPES,
  MAX_UPLOAD_BYTES,
  type AssetLink,
  type UploadIntent,
  type UploadStatusAnswer,
} from '../core/protocol';

export { ATTACHMENT_MIME_TYPES, IMAGE_MIME_TYPES };

export const UPLOAD_TOO_LARGE = 'Файл превышает лимит 500 МиБ';
export const UPLOAD_TYPE_REFUSED = 'Этот тип файла не поддерживается';
export const UPLOAD_STORE_REFUSED = 'Хранилище отклонило файл';
export const UPLOAD_SCAN_REFUSED = 'Файл не прошёл проверку безопасности';
export const UPLOAD_SCAN_TIMEOUT = 'Проверка файла заняла слишком много времени';

export const SCAN_POLL_INTERVAL_MS = 1000;
export const SCAN_POLL_LIMIT = 300;

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Puts one file on the service: intent, direct post to the object store,
 * completion, then waits for the security scan. Yields the asset id, or fails
 * with an error whose message can be shown to the user.
 */
export async function uploadFile(file: File, allowed: readonly string[] = ATTACHMENT_MIME_TYPES): Promise<string> {
  if (file.size > MAX_UPLOAD_BYTES) throw new Error(UPLOAD_TOO_LARGE);
  if (!file.type || !allowed.includes(file.type)) throw new Error(UPLOAD_TYPE_REFUSED);

  const intent = await api<UploadIntent>('/uploads', {
    method: 'POST',
    body: JSON.stringify({ fileName: file.name, mimeType: file.type, size: file.size }),
  });

  const form = new FormData();
  for (const [name, value] of Object.entries(intent.upload.fields ?? {})) form.append(name, value);
  form.append('file', file, file.name);
  const stored = await fetch(intent.upload.url, { method: 'POST', body: form });
  if (!stored.ok) throw new Error(UPLOAD_STORE_REFUSED);

  const assetPath = `/uploads/${encodeURIComponent(intent.assetId)}`;
  await api(`${assetPath}/complete`, { method: 'POST' });

  for (let poll = 0; poll < SCAN_POLL_LIMIT; poll += 1) {
    await wait(SCAN_POLL_INTERVAL_MS);
    const { status } = await api<UploadStatusAnswer>(assetPath);
    if (status === 'READY') return intent.assetId;
    if (status === 'REJECTED') throw new Error(UPLOAD_SCAN_REFUSED);
  }
  throw new Error(UPLOAD_SCAN_TIMEOUT);
}

/** A display address is used again while it has at least this long to live. */
export const DISPLAY_URL_MARGIN_MS = 60_000;
const DISPLAY_URL_LIMIT = 500;

/**
 * Display addresses already given to the signed-in account, by asset. Handing
 * out the same address again lets the engine show a picture from its memory
 * cache, already decoded, when a channel is opened again, instead of fetching
 * and decoding a new copy behind a placeholder. Oldest first, so the first key
 * is the one to drop.
 */
const displayUrls = new Map<string, { url: string; expiresAt: number }>();
let displayUrlsOwner: string | null = null;

/** The addresses of the account signed in now; another account's are forgotten. */
function ownDisplayUrls() {
  const owner = offlineUser();
  if (owner !== displayUrlsOwner) {
    displayUrls.clear();
    displayUrlsOwner = owner;
  }
  return displayUrls;
}

/** A display address of the asset that is still good for a while, without asking the service. */
export function knownDisplayUrl(assetId: string, now = Date.now()): string | undefined {
  const displayUrls = ownDisplayUrls();
  const known = displayUrls.get(assetId);
  if (!known) return undefined;
  if (known.expiresAt - now >= DISPLAY_URL_MARGIN_MS) return known.url;
  displayUrls.delete(assetId);
  return undefined;
}

/** The address to show an asset with; anything but a web address counts as a failure. */
export async function assetDisplayUrl(assetId: string): Promise<string> {
  const known = knownDisplayUrl(assetId);
  if (known) return known;
  const askedFor = offlineUser();
  const answer = await api<AssetLink>(`/assets/${encodeURIComponent(assetId)}/display`);
  const url = usableUrl(answer);
  const displayUrls = ownDisplayUrls();
  const expiresAt = Date.parse(typeof answer?.expiresAt === 'string' ? answer.expiresAt : '');
  // an answer given to an account that has signed out meanwhile is not kept
  if (Number.isFinite(expiresAt) && displayUrlsOwner === askedFor) {
    displayUrls.delete(assetId);
    displayUrls.set(assetId, { url, expiresAt });
    if (displayUrls.size > DISPLAY_URL_LIMIT) displayUrls.delete(displayUrls.keys().next().value!);
  }
  return url;
}

/** The address to download an asset from; anything but a web address counts as a failure. */
export async function assetDownloadUrl(assetId: string): Promise<string> {
  return usableUrl(await api<AssetLink>(`/assets/${encodeURIComponent(assetId)}/download`));
}

function usableUrl(answer: AssetLink | undefined): string {
  const url = answer?.url;
  if (typeof url !== 'string' || !isWebAddress(url)) throw new Error('Unusable asset address');
  return url;
}

/** Only http(s) addresses are ever put into the page or opened. */
export function isWebAddress(url: string): boolean {
  try {
    const { protocol } = new URL(url, globalThis.location?.href);
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
}
