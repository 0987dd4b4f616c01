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
  /**
   * Inside a control that is already named after the person or community: the
   * stamp is hidden from assistive technology instead of adding its own label.
   */
  decorative?: boolean;
}

/**
 * The picture-or-initials stamp of people, groups and communities. The initials
 * stand in while the address is asked for, and when it or the picture fails.
 */
export function Avatar({ name, assetId, size = 40, className, decorative = false }: AvatarProps) {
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
      role={decorative ? undefined : 'img'}
      aria-label={decorative ? undefined : `Аватар ${name}`}
      aria-hidden={decorative ? 'true' : undefined}
      className={['ostrel-avatar', className].filter(Boolean).join(' ')}
      style={{ width: size, height: size, fontSize: Math.max(10, Math.round(size * 0.38)) }}
    >
      {url ? (
        <img src={url} alt="" draggable={false} onError={() => setFailedUrl(url)} />
      ) : (
        // In a named control the initials are drawn by the stylesheet, so they
        // are not text that competes with the control's name.
        <span aria-hidden="true" data-initials={decorative ? avatarInitials(name) : undefined}>
          {decorative ? null : avatarInitials(name)}
        </span>
      )}
    </span>
  );
}
