// Voice rooms joined with the service's grants, with the real livekit-client
// in Chromium: a member deafened by a moderator stops receiving the room's
// audio, including microphones published while deafened; a member muted by
// a moderator is heard by nobody and cannot unmute alone; a screen share
// reaches a late viewer, whose request for a key frame reaches the sharer.
// The service and the media server run on free ports, the media server
// reporting room events to the service's webhook.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { signUp, startService, type Account, type Service } from '../../service/tests/harness';
import { apiKey, apiSecret, freePort, launchChromium, startMediaServer, startPageServer, type MediaServer } from './harness';

declare global {
  interface Window {
    LivekitClient: any;
    room: any;
    audioHeard: Set<string>; // "<identity>:<source>" of the audio tracks subscribed now
    shareVideo?: HTMLVideoElement;
  }
}

let media: MediaServer;
let service: Service;
let pages: { close(): Promise<void>; url: string };
let browser: Browser;
let owner: Account;
let member: Account;
let third: Account;
let community: string;
let voice: string;

async function ok<T = any>(answer: Promise<{ status: number; body: T }>, what: string): Promise<T> {
  const got = await answer;
  if (got.status >= 300) throw new Error(`${what}: ${got.status} ${JSON.stringify(got.body)}`);
  return got.body;
}

/** Joins the voice channel's room with the service's grant, speaking when the grant allows. */
async function join(person: Account): Promise<Page> {
  const grant = await ok(person.client.post(`/v1/channels/${voice}/media-token`), 'grant');
  const page = await (await browser.newContext()).newPage();
  await page.goto(pages.url);
  await page.evaluate(
    async ({ url, token, speak }) => {
      const LK = window.LivekitClient;
      window.audioHeard = new Set();
      const room = new LK.Room({ adaptiveStream: false, dynacast: false });
      window.room = room;
      const key = (publication: any, participant: any) => `${participant.identity}:${publication.source}`;
      room.on(LK.RoomEvent.TrackSubscribed, (track: any, publication: any, participant: any) => {
        if (track.kind === 'audio') window.audioHeard.add(key(publication, participant));
        if (track.kind === 'video') {
          const video = track.attach() as HTMLVideoElement;
          video.muted = true;
          document.body.appendChild(video);
          window.shareVideo = video;
        }
      });
      room.on(LK.RoomEvent.TrackUnsubscribed, (track: any, publication: any, participant: any) => {
        if (track.kind === 'audio') window.audioHeard.delete(key(publication, participant));
      });
      await room.connect(url, token);
      if (speak) await room.localParticipant.setMicrophoneEnabled(true);
    },
    { url: grant.url, token: grant.token, speak: grant.canSpeak },
  );
  return page;
}

const heard = (page: Page) => page.evaluate(() => [...window.audioHeard].sort());
const moderate = (action: string) => ok(owner.client.post(`/v1/communities/${community}/moderate/${member.id}`, { action }), action);

beforeAll(async () => {
  const mediaPort = await freePort();
  service = await startService({
    env: { OSTREL_MEDIA_URL: `ws://127.0.0.1:${mediaPort}`, OSTREL_MEDIA_API_KEY: apiKey, OSTREL_MEDIA_API_SECRET: apiSecret },
  });
  media = await startMediaServer(['--webhook-url', `${service.base}/v1/media/webhook`], { port: mediaPort });
  pages = await startPageServer();
  browser = await launchChromium();
  [owner, member, third] = await Promise.all([signUp(service), signUp(service), signUp(service)]);
  community = (await ok(owner.client.post('/v1/communities', { name: 'Модерация' }), 'community')).id;
  voice = (await ok(owner.client.post(`/v1/communities/${community}/channels`, { name: 'голос', kind: 'VOICE' }), 'voice')).id;
  const invite = await ok(owner.client.post(`/v1/communities/${community}/invites`, {}), 'invite');
  const code = new URL(invite.url).searchParams.get('code')!;
  for (const person of [member, third]) await ok(person.client.post(`/v1/invites/${code}/join`), 'join');
});

afterAll(async () => {
  if (process.env.OSTREL_MEDIA_LOG) console.log(media?.output.join(''));
  await browser?.close();
  await pages?.close();
  await service?.stop();
  await media?.stop();
});

/** RTP packets received so far on `identity`'s audio tracks (0 while none is subscribed). */
const audioPackets = (page: Page, identity: string) =>
  page.evaluate(async (who) => {
    let total = 0;
    for (const publication of window.room.remoteParticipants.get(who)?.audioTrackPublications.values() ?? []) {
      const stats: RTCStatsReport | undefined = await publication.track?.receiver?.getStats();
      stats?.forEach((entry: any) => {
        if (entry.type === 'inbound-rtp') total += entry.packetsReceived ?? 0;
      });
    }
    return total;
  }, identity);

/** Packets that arrived from `identity` since the previous call for the same pair. */
function packetFlow(page: Page, identity: string): () => Promise<number> {
  let last: number | undefined;
  return async () => {
    const now = await audioPackets(page, identity);
    const grown = last === undefined ? 0 : now - last;
    last = now;
    return grown;
  };
}

describe('a member deafened by a moderator', () => {
  it('receives no audio from the room while deafened, not even from microphones published meanwhile, and hears everybody again once undeafened', async () => {
    const ownerPage = await join(owner);
    const memberPage = await join(member);
    const ownerMic = `${owner.id}:microphone`;
    const thirdMic = `${third.id}:microphone`;
    await expect.poll(() => heard(memberPage), { timeout: 60000 }).toContain(ownerMic);
    const fromOwner = packetFlow(memberPage, owner.id);
    await expect.poll(fromOwner, { timeout: 60000, interval: 1000 }).toBeGreaterThan(0);

    await moderate('DEAFEN');
    // Twenty-millisecond packets: a whole second without one means the track is held.
    await expect.poll(fromOwner, { timeout: 60000, interval: 1000 }).toBe(0);

    // A microphone published while the member is deafened reaches the others only.
    const thirdPage = await join(third);
    await expect.poll(() => heard(ownerPage), { timeout: 60000 }).toContain(thirdMic);
    await expect
      .poll(() => memberPage.evaluate((identity) => window.room.remoteParticipants.get(identity)?.trackPublications.size ?? 0, third.id), { timeout: 60000 })
      .toBeGreaterThan(0);
    const fromThird = packetFlow(memberPage, third.id);
    await expect.poll(fromThird, { timeout: 60000, interval: 1000 }).toBe(0);
    await expect.poll(fromOwner, { timeout: 60000, interval: 1000 }).toBe(0);

    await moderate('UNDEAFEN');
    await expect.poll(fromOwner, { timeout: 60000, interval: 1000 }).toBeGreaterThan(0);
    await expect.poll(() => heard(memberPage), { timeout: 60000 }).toEqual([ownerMic, thirdMic].sort());
    await expect.poll(fromThird, { timeout: 60000, interval: 1000 }).toBeGreaterThan(0);
    // Nobody of this room stays on to load the machine for the next test.
    for (const page of [ownerPage, memberPage, thirdPage]) await page.context().close();
  });
});

describe('a member muted by a moderator', () => {
  const micMutedAt = (page: Page, identity: string) =>
    page.evaluate((who) => {
      const participant = who === window.room.localParticipant.identity ? window.room.localParticipant : window.room.remoteParticipants.get(who);
      return participant?.getTrackPublication('microphone')?.isMuted ?? null;
    }, identity);
  const tryToSpeak = (page: Page) =>
    page.evaluate(async () => {
      try {
        await window.room.localParticipant.setMicrophoneEnabled(true);
        return 'enabled';
      } catch (error) {
        return String(error);
      }
    });

  it('is heard by nobody and cannot unmute alone; after UNMUTE may speak again', async () => {
    const ownerPage = await join(owner);
    const memberPage = await join(member);
    const fromMember = packetFlow(ownerPage, member.id);
    await expect.poll(fromMember, { timeout: 60000, interval: 1000 }).toBeGreaterThan(0);

    await moderate('MUTE');
    await expect.poll(() => micMutedAt(ownerPage, member.id), { timeout: 60000 }).toBe(true);
    await expect.poll(fromMember, { timeout: 60000, interval: 1000 }).toBe(0);
    expect((await ok(member.client.post(`/v1/channels/${voice}/media-token`), 'grant')).canSpeak).toBe(false);

    // The member's own client asks to unmute: the server keeps the track muted and silent.
    await tryToSpeak(memberPage);
    await expect.poll(() => micMutedAt(memberPage, member.id), { timeout: 60000 }).toBe(true);
    await expect.poll(fromMember, { timeout: 60000, interval: 1000 }).toBe(0);
    expect(await micMutedAt(ownerPage, member.id)).toBe(true);
    await expect.poll(fromMember, { timeout: 60000, interval: 1000 }).toBe(0);

    await moderate('UNMUTE');
    expect((await ok(member.client.post(`/v1/channels/${voice}/media-token`), 'grant')).canSpeak).toBe(true);
    // The member's client learns that it may publish its microphone (TrackSource 2) again.
    await expect
      .poll(() => memberPage.evaluate(() => window.room.localParticipant.permissions?.canPublishSources?.includes(2) ?? false), { timeout: 60000 })
      .toBe(true);
    expect(await tryToSpeak(memberPage)).toBe('enabled');
    await expect.poll(() => micMutedAt(ownerPage, member.id), { timeout: 60000 }).toBe(false);
    await expect.poll(fromMember, { timeout: 60000, interval: 1000 }).toBeGreaterThan(0);
    for (const page of [ownerPage, memberPage]) await page.context().close();
  });
});

describe('a screen share through the service', () => {
  it('reaches a late viewer with advancing frames, and the viewer\'s key frame request reaches the sharer', async () => {
    const sharer = await join(owner);
    const grant = await ok(owner.client.post(`/v1/channels/${voice}/media-token`), 'grant');
    expect(grant.screenShareAvailable).toBe(true);
    // A canvas that keeps changing stands in for the captured screen.
    await sharer.evaluate(async () => {
      const LK = window.LivekitClient;
      const canvas = document.createElement('canvas');
      canvas.width = 640;
      canvas.height = 360;
      const context = canvas.getContext('2d')!;
      let frame = 0;
      setInterval(() => {
        frame++;
        context.fillStyle = `hsl(${(frame * 7) % 360} 80% 50%)`;
        context.fillRect(0, 0, canvas.width, canvas.height);
        context.fillStyle = 'white';
        context.fillText(String(frame), 20 + (frame % 500), 180);
      }, 40);
      const track = canvas.captureStream(25).getVideoTracks()[0];
      await window.room.localParticipant.publishTrack(track, { source: LK.Track.Source.ScreenShare, videoCodec: 'vp8', simulcast: false });
    });
    const keyFrameRequests = () =>
      sharer.evaluate(async () => {
        let count = 0;
        for (const publication of window.room.localParticipant.trackPublications.values()) {
          if (publication.kind !== 'video') continue;
          const stats = await publication.track.sender.getStats();
          stats.forEach((report: any) => {
            if (report.type === 'outbound-rtp') count += (report.pliCount ?? 0) + (report.firCount ?? 0);
          });
        }
        return count;
      });
    const before = await keyFrameRequests();

    const viewer = await join(third);
    await expect.poll(() => viewer.evaluate(() => window.shareVideo?.videoWidth ?? 0), { timeout: 60000 }).toBeGreaterThan(0);
    const frames = () => viewer.evaluate(() => window.shareVideo?.getVideoPlaybackQuality().totalVideoFrames ?? 0);
    const first = await frames();
    await expect.poll(frames, { timeout: 60000 }).toBeGreaterThan(first);
    // The viewer asked for a picture when it started: the sharer's sender saw the request.
    await expect.poll(keyFrameRequests, { timeout: 60000 }).toBeGreaterThan(before);
  });
});
