import { useEffect, useState } from 'react';
import { assetDisplayUrl } from './uploads';

/** Two letters for a name: the first letters of two words, or the first two of one; "OS" for none. */
export function avatarInitials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return 'OS';
  if (words.length === 1) return [...words[0]!].slice(0, 2).join('').toUpperCase();
  return ([...words[0]!][0]! + [...words[1]!][0]!).toUpperCase();
}

export interface AvatarProps {
  /** Person, group or community name. */
  name: string;
  /** The picture's asset id; without one the initials show. */
  assetId?: string | null;
  /** Edge length in pixels. */
  size?: number;
  className?: string;
}

/**
 * The picture-or-initials stamp of people, groups and communities. The initials
 * stand in while the address is asked for, and when it or the picture fails.
 */
export function Avatar({ name, assetId, size = 40, className }: AvatarProps) {
  const [picture, setPicture] = useState<{ assetId: string; url: string } | null>(null);
  const [failedUrl, setFailedUrl] = useState<string | null>(null);

  useEffect(() => {
    if (!assetId) return;
    let current = true;
    assetDisplayUrl(assetId).then(
      (url) => {
        if (current) setPicture({ assetId, url });
      },
      () => {
        if (current) setPicture(null);
      },
    );
    return () => {
      current = false;
    };
  }, [assetId]);

  const url = assetId && picture?.assetId === assetId && picture.url !== failedUrl ? picture.url : null;
  return (
    <span
      role="img"
      aria-label={`Аватар ${name}`}
      className={['ostrel-avatar', className].filter(Boolean).join(' ')}
      style={{ width: size, height: size, fontSize: Math.max(10, Math.round(size * 0.38)) }}
    >
      {url ? (
        <img src={url} alt="" draggable={false} onError={() => setFailedUrl(url)} />
      ) : (
        <span aria-hidden="true">{avatarInitials(name)}</span>
      )}
    </span>
  );
}
