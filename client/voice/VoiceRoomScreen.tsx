// The room screen: header, stage (streams or the empty-room text), participant
// tiles, the notice and the controls. It is loaded with the media client, only
// when a room starts, and shown only while the route is the room's voice view.
import { useEffect, useRef, useSyncExternalStore, type MouseEvent } from 'react';
import { BusyStatus } from '../app/ui/BusyStatus';
import type { CallStatus, VoiceOccupant } from '../core/protocol';
import { Avatar } from '../messaging/Avatar';
import type { ScreenShareStream } from './mediaRoom';
import { FRAME_RATE_CHOICES, QUALITY_CHOICES, type ShareFrameRate, type ShareQuality } from './share';
import type { VoiceSession } from './session';
import type { VoiceRoom } from './voiceRoom';
import './calls.css';
import './voice.css';

export const GRANT_WAIT_TEXT = 'Настраиваем защищённый медиаканал...';
export const EMPTY_ROOM_HINT =
  'Включите микрофон или начните демонстрацию. Источник экрана выбирается в системном окне.';
export const SHARING_ROOM_HINT = 'Участники ведут трансляцию. Выберите «Показать стрим» на карточке участника.';

/** What the room shows of its call: whether it still rings, and whether the own user placed it. */
export interface RoomCall {
  status: CallStatus;
  isCaller: boolean;
}

export interface VoiceRoomScreenProps {
  room: VoiceRoom;
  session: VoiceSession;
  occupants: readonly VoiceOccupant[];
  speaking: readonly string[];
  /** The session's call as the open-calls list holds it; null for a voice channel or an unlisted call. */
  call?: RoomCall | null;
  onLeaveFromRoom(): void;
  onDisconnect(): void;
  /** "Завершить звонок", offered to the caller of an active call. */
  onEndCall?(): void;
}

export default function VoiceRoomScreen({
  room,
  session,
  occupants,
  speaking,
  call = null,
  onLeaveFromRoom,
  onDisconnect,
  onEndCall,
}: VoiceRoomScreenProps) {
  const state = useSyncExternalStore(room.subscribe, room.snapshot);

  useEffect(() => {
    if (state.expanded === null) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && room.escape()) event.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [room, state.expanded]);

  if (state.phase === 'grant') {
    return <BusyStatus text={GRANT_WAIT_TEXT} />;
  }
  if (state.phase === 'failed') {
    return (
      <div className="ws-connecting vc-failed">
        <h1>Не удалось войти в голосовую комнату</h1>
        {state.error && <p>{state.error}</p>}
        <button type="button" onClick={onDisconnect}>
          Отключиться
        </button>
      </div>
    );
  }

  const watchedStreams = state.streams.filter((stream) => state.watched.has(stream.trackId));
  const shownStreams = state.expanded ? watchedStreams.filter((stream) => stream.trackId === state.expanded) : watchedStreams;
  const anybodySharing = state.participants.some((participant) => participant.screenSharing);
  const fullWindowLabel = state.fullWindow ? 'Выйти из полноэкранного режима' : 'Полноэкранный режим';

  return (
    <section className={`vc-room${state.fullWindow ? ' vc-full-window' : ''}`} aria-label={session.name}>
      {!state.fullWindow && (
        <header className="vc-room-header">
          <p className="ws-eyebrow">Голосовая линия</p>
          <h1>{session.name}</h1>
          {call?.status === 'RINGING' && (
            <div className="vc-call-line" role="status">
              <span className="ws-loader" aria-hidden="true" />
              <span>Ожидаем ответа</span>
              {call.isCaller && (
                <button type="button" onClick={onDisconnect}>
                  Отменить
                </button>
              )}
            </div>
          )}
        </header>
      )}
      <button
        type="button"
        className="vc-full-window-toggle"
        aria-label={fullWindowLabel}
        title={fullWindowLabel}
        aria-pressed={state.fullWindow}
        onClick={() => room.setFullWindow(!state.fullWindow)}
      >
        ⛶
      </button>
      <div className="vc-stage">
        {shownStreams.length > 0 ? (
          <div className={`vc-streams${state.expanded ? ' vc-expanded' : ''}`}>
            {shownStreams.map((stream) => (
              <StreamFrame
                key={stream.trackId}
                stream={stream}
                muted={state.mutedStreams.has(stream.identity)}
                onToggleMuted={() => room.toggleStreamMuted(stream.identity)}
                onHide={() => room.hideStream(stream.trackId)}
                onToggleExpanded={() => room.toggleExpanded(stream.trackId)}
              />
            ))}
          </div>
        ) : (
          <div className="vc-empty-stage">
            <div className="vc-rings" aria-hidden="true">
              <span />
              <span />
              <span />
            </div>
            <h2>Комната в эфире</h2>
            <p>{anybodySharing ? SHARING_ROOM_HINT : EMPTY_ROOM_HINT}</p>
          </div>
        )}
      </div>
      {!state.fullWindow && (
        <>
          <ul className="vc-tiles" aria-label="Участники">
            {state.participants.map((participant) => {
              const occupant = occupants.find((entry) => entry.identity === participant.identity);
              const name = occupant?.displayName || participant.name || participant.identity;
              const stream = state.streams.find((entry) => entry.identity === participant.identity);
              const isSpeaking = speaking.includes(participant.identity);
              return (
                <li
                  key={participant.identity}
                  className={`vc-tile${isSpeaking ? ' vc-speaking' : ''}`}
                  data-identity={participant.identity}
                  data-speaking={isSpeaking ? '' : undefined}
                >
                  <Avatar name={name} assetId={occupant?.avatarAssetId ?? null} size={48} />
                  <strong>{name}</strong>
                  <small>
                    {participant.microphoneEnabled ? 'Микрофон включён' : 'Без микрофона'} ·{' '}
                    {participant.connectionQuality.toLowerCase()}
                  </small>
                  {stream && (
                    <button type="button" onClick={() => room.toggleWatched(stream.trackId)}>
                      {state.watched.has(stream.trackId) ? 'Скрыть стрим' : 'Показать стрим'}
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
          {state.notice && (
            <p className="vc-notice" role="alert">
              {state.notice}
            </p>
          )}
        </>
      )}
      <div className="vc-controls">
        <label>
          Качество демонстрации
          <select value={state.quality} onChange={(event) => room.setQuality(event.target.value as ShareQuality)}>
            {QUALITY_CHOICES.map((choice) => (
              <option key={choice.value} value={choice.value}>
                {choice.label}
              </option>
            ))}
          </select>
        </label>
        <label>
          Частота кадров
          <select
            value={state.frameRate}
            onChange={(event) => room.setFrameRate(Number(event.target.value) as ShareFrameRate)}
          >
            {FRAME_RATE_CHOICES.map((choice) => (
              <option key={choice.value} value={choice.value}>
                {choice.label}
              </option>
            ))}
          </select>
        </label>
        {state.sharing ? (
          <button type="button" onClick={() => void room.stopShare()}>
            Завершить демонстрацию
          </button>
        ) : (
          <button type="button" disabled={!state.grant?.screenShareAvailable} onClick={() => void room.startShare()}>
            Показать экран
          </button>
        )}
        {call?.status === 'ACTIVE' && call.isCaller && onEndCall && (
          <button type="button" className="ws-danger" onClick={onEndCall}>
            Завершить звонок
          </button>
        )}
        <button type="button" className="ws-danger" onClick={onLeaveFromRoom}>
          Покинуть
        </button>
      </div>
    </section>
  );
}

function StreamFrame({
  stream,
  muted,
  onToggleMuted,
  onHide,
  onToggleExpanded,
}: {
  stream: ScreenShareStream;
  muted: boolean;
  onToggleMuted(): void;
  onHide(): void;
  onToggleExpanded(): void;
}) {
  const video = useRef<HTMLVideoElement>(null);
  // The room hands out a fresh record on every refresh; the track is what counts.
  const latest = useRef(stream);
  latest.current = stream;
  useEffect(() => {
    const element = video.current;
    const attached = latest.current;
    if (!element) return;
    attached.attach(element);
    return () => attached.detach(element);
  }, [stream.trackId]);

  const onFrameClick = (event: MouseEvent) => {
    if ((event.target as Element).closest('button')) return;
    video.current?.play().catch(() => undefined);
    onToggleExpanded();
  };
  const pictureInPicture = () => {
    const element = video.current;
    if (element && document.pictureInPictureEnabled) element.requestPictureInPicture().catch(() => undefined);
  };

  return (
    <figure className="vc-stream" data-track={stream.trackId} onClick={onFrameClick}>
      <video ref={video} autoPlay playsInline muted />
      <figcaption>
        <span>{stream.name}</span>
        <button type="button" onClick={pictureInPicture}>
          Отдельное окно
        </button>
        {!stream.isLocal && (
          <button type="button" onClick={onToggleMuted}>
            {muted ? 'Включить звук' : 'Без звука'}
          </button>
        )}
        <button type="button" onClick={onHide}>
          Скрыть
        </button>
      </figcaption>
    </figure>
  );
}
