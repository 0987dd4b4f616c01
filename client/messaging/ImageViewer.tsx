import { useEffect, useRef, useState, type MouseEvent } from 'react';

export interface ImageViewerProps {
  url: string;
  name: string;
  onClose: () => void;
}

/** A picture over the whole window: a click zooms in around the click point and out again. */
export function ImageViewer({ url, name, onClose }: ImageViewerProps) {
  const [zoomed, setZoomed] = useState(false);
  const [origin, setOrigin] = useState('50% 50%');
  const closeRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    closeRef.current?.focus();
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  const toggleZoom = (event: MouseEvent<HTMLImageElement>) => {
    if (!zoomed) {
      const box = event.currentTarget.getBoundingClientRect();
      const x = box.width > 0 ? ((event.clientX - box.left) / box.width) * 100 : 50;
      const y = box.height > 0 ? ((event.clientY - box.top) / box.height) * 100 : 50;
      setOrigin(`${x}% ${y}%`);
    }
    setZoomed(!zoomed);
  };

  return (
    <div
      className="ostrel-image-viewer"
      role="dialog"
      aria-modal="true"
      aria-label={`Просмотр ${name}`}
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <button ref={closeRef} type="button" className="ostrel-image-viewer-close" aria-label="Закрыть изображение" onClick={onClose}>
        ×
      </button>
      <div className={zoomed ? 'ostrel-image-viewer-port zoomed' : 'ostrel-image-viewer-port'}>
        <img
          src={url}
          alt={name}
          draggable={false}
          onDragStart={(event) => event.preventDefault()}
          onClick={toggleZoom}
          style={{ transformOrigin: origin, transform: zoomed ? 'scale(2)' : 'none' }}
        />
      </div>
    </div>
  );
}
