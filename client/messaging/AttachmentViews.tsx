import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import type { Attachment } from '../core/protocol';
import { assetDisplayUrl, assetDownloadUrl, knownDisplayUrl } from './uploads';

// The viewer loads on the first enlarged picture.
const ImageViewer = lazy(() => import('./ImageViewer').then((module) => ({ default: module.ImageViewer })));

type ShownAttachment = Pick<Attachment, 'id' | 'fileName' | 'mimeType' | 'size'>;

/** Asks for an asset's display address; `undefined` while outstanding, `null` when it failed. */
function useDisplayUrl(assetId: string): string | null | undefined {
  // A picture seen a moment ago is drawn in the first render, so the message keeps its size.
  const [state, setState] = useState<{ assetId: string; url: string | null } | null>(() => {
    const url = knownDisplayUrl(assetId);
    return url ? { assetId, url } : null;
  });
  useEffect(() => {
    let current = true;
    assetDisplayUrl(assetId).then(
      (url) => current && setState((shown) => (shown?.assetId === assetId && shown.url === url ? shown : { assetId, url })),
      () => current && setState({ assetId, url: null }),
    );
    return () => {
      current = false;
    };
  }, [assetId]);
  return state?.assetId === assetId ? state.url : undefined;
}

/** "1 KB" for 1 byte, "2 KB" for 1025, "0 KB" for none. */
export function fileSizeText(size: number): string {
  return `${Math.ceil(Math.max(0, size) / 1024)} KB`;
}

export function PictureView({ attachment, onSettled }: { attachment: ShownAttachment; onSettled?: (id: string) => void }) {
  const url = useDisplayUrl(attachment.id);
  const [viewing, setViewing] = useState(false);
  const settled = useRef(false);
  const settle = () => {
    if (settled.current) return;
    settled.current = true;
    onSettled?.(attachment.id);
  };

  useEffect(() => {
    if (url === null) settle();
    // settle is stable enough for this purpose: it reads refs and props only once
  }, [url]);

  if (!url) {
    return (
      <div className="ostrel-attachment-loading" data-attachment-id={attachment.id}>
        Загрузка изображения...
      </div>
    );
  }
  return (
    <>
      <button
        type="button"
        className="ostrel-picture"
        aria-label={`Открыть изображение ${attachment.fileName}`}
        onClick={() => setViewing(true)}
      >
        <img src={url} alt={attachment.fileName} decoding="async" onLoad={settle} onError={settle} />
      </button>
      {viewing && (
        <Suspense fallback={null}>
          <ImageViewer url={url} name={attachment.fileName} onClose={() => setViewing(false)} />
        </Suspense>
      )}
    </>
  );
}

export function VideoView({ attachment }: { attachment: ShownAttachment }) {
  const url = useDisplayUrl(attachment.id);
  if (url === undefined) return <div className="ostrel-attachment-loading">Загрузка видео...</div>;
  if (url === null) return <FileRow attachment={attachment} />;
  return (
    <video className="ostrel-video" src={url} controls preload="metadata">
      Ваш браузер не поддерживает воспроизведение видео.
    </video>
  );
}

export function FileRow({ attachment }: { attachment: ShownAttachment }) {
  const download = () => {
    assetDownloadUrl(attachment.id).then(
      (url) => {
        window.open(url, '_blank', 'noopener');
      },
      () => {
        // nothing is shown when the download address cannot be had
      },
    );
  };
  return (
    <button type="button" className="ostrel-file-row" onClick={download}>
      <span className="ostrel-file-tag">FILE</span>
      <strong>{attachment.fileName}</strong>
      <span className="ostrel-file-size">{fileSizeText(attachment.size)}</span>
    </button>
  );
}

/** One attachment of a message, drawn by its kind. */
export function AttachmentView({ attachment, onSettled }: { attachment: ShownAttachment; onSettled?: (id: string) => void }) {
  const type = typeof attachment.mimeType === 'string' ? attachment.mimeType : '';
  if (type.startsWith('image/')) return <PictureView attachment={attachment} onSettled={onSettled} />;
  if (type.startsWith('video/')) return <VideoView attachment={attachment} />;
  return <FileRow attachment={attachment} />;
}
