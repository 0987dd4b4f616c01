/** Largest file the service accepts: 500 MiB. */
export const MAX_UPLOAD_BYTES = 524288000;
export const MAX_MESSAGE_LENGTH = 4000;
export const MAX_MESSAGE_ATTACHMENTS = 10;
export const DEFAULT_PAGE_SIZE = 50;
export const MAX_PAGE_SIZE = 100;

export const IMAGE_MIME_TYPES = ['image/jpeg', 'image/png', 'image/webp'] as const;
/** The types an upload may have: the pictures, then the other attachment types. */
export const UPLOAD_MIME_TYPES = [
  ...IMAGE_MIME_TYPES,
  'application/pdf',
  'text/plain',
  'audio/ogg',
  'video/mp4',
  'video/webm',
] as const;
export const ATTACHMENT_MIME_TYPES = UPLOAD_MIME_TYPES;

export type UploadMimeType = (typeof UPLOAD_MIME_TYPES)[number];
