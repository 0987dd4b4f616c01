// The chat pane alone on a page, with the service answered in the page, so a
// benchmark can time what the interface itself costs.
import '../../client/app/polyfills';
import '../../client/app/styles/tokens.css';
import '../../client/app/styles/base.css';
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { flushSync } from 'react-dom';
import * as z from 'zod/mini';
import { ChatPane } from '../../client/messaging';
import type { Message } from '../../client/core/protocol';
import { deliver } from './stubGateway';

z.config({ jitless: true });

const PICTURE_EVERY = 5;
const author = (n: number) => ({
  id: `00000000-0000-4000-8000-${String(n % 4).padStart(12, '0')}`,
  handle: `user${n % 4}`,
  displayName: `Участник ${n % 4}`,
  bio: null,
  avatarAssetId: null,
  avatarUrl: null,
  statusText: null,
  presence: 'ONLINE' as const,
});

let serial = 0;
function makeMessage(channelId: string, sequence: number, picture: boolean): Message {
  serial += 1;
  const id = `10000000-0000-4000-8000-${String(serial).padStart(12, '0')}`;
  return {
    id,
    channelId,
    sequence,
    clientId: `20000000-0000-4000-8000-${String(serial).padStart(12, '0')}`,
    content: `Сообщение ${sequence}: https://example.org/${sequence} немного текста, чтобы строка была похожа на настоящую.`,
    kind: 'USER',
    author: author(Math.floor(sequence / 3)),
    replyToId: null,
    version: 1,
    editedAt: null,
    deletedAt: null,
    createdAt: new Date(Date.UTC(2025, 2, 5, 10, 0) + sequence * 45000).toISOString(),
    attachments: picture ? [{ id: `30000000-0000-4000-8000-${String(serial).padStart(12, '0')}`, fileName: `p${serial}.png`, mimeType: 'image/png', size: 2048, url: null }] : [],
    reactions: [],
  };
}

// Every channel has 1,050 messages; they are made when first asked for and kept.
const NEWEST = 1050;
const made = new Map<string, Message>();
const bySequence = new Map<string, Message>();
function messageAt(channelId: string, sequence: number): Message {
  const key = `${channelId}:${sequence}`;
  let found = bySequence.get(key);
  if (!found) {
    found = makeMessage(channelId, sequence, sequence % PICTURE_EVERY === 0);
    bySequence.set(key, found);
    made.set(found.id, found);
  }
  return found;
}
function page(channelId: string, query: URLSearchParams): Message[] {
  const limit = Number(query.get('limit') ?? 50);
  const before = query.get('before');
  const after = query.get('afterSequence');
  let first: number;
  let last: number;
  if (before) {
    last = (made.get(before)?.sequence ?? 1) - 1;
    first = Math.max(1, last - limit + 1);
  } else if (after) {
    first = Number(after) + 1;
    last = Math.min(NEWEST, first + limit - 1);
  } else {
    last = NEWEST;
    first = NEWEST - limit + 1;
  }
  const list: Message[] = [];
  for (let sequence = first; sequence <= last; sequence += 1) list.push(messageAt(channelId, sequence));
  return list;
}

const json = (body: unknown, status = 200) =>
  new Response(status === 204 ? null : JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });

const realFetch = window.fetch.bind(window);
window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
  const url = new URL(typeof input === 'string' || input instanceof URL ? String(input) : input.url);
  const path = url.pathname;
  let match: RegExpExecArray | null;
  if ((match = /^\/v1\/channels\/([^/]+)\/messages$/.exec(path))) return json(page(match[1]!, url.searchParams));
  if (/^\/v1\/channels\/[^/]+\/read$/.test(path)) return json(null, 204);
  if ((match = /^\/v1\/assets\/([^/]+)\/display$/.exec(path))) return json({ url: `${location.origin}/pics/${match[1]}.png` });
  return realFetch(input, init);
};

let openChannel: (id: string) => void = () => undefined;
function BenchPane() {
  const [channelId, setChannelId] = useState(new URLSearchParams(location.search).get('channel') ?? '40000000-0000-4000-8000-00000000000a');
  openChannel = (id) => flushSync(() => setChannelId(id));
  return <ChatPane channelId={channelId} userId="bench-reader" title={`канал-${channelId.slice(-1)}`} isConversation={false} isGroup={false} />;
}

let liveSequence = 100000;
Object.assign(window, {
  bench: {
    open: (id: string) => openChannel(id),
    deliverLive(channelId: string) {
      liveSequence += 1;
      deliver('message:created', makeMessage(channelId, liveSequence, false));
    },
  },
});

createRoot(document.getElementById('root')!).render(<BenchPane />);
