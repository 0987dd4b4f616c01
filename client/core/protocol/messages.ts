/** The protocol's own failure texts (English; the service sends the same ones). */
export const HANDLE_PATTERN_MESSAGE = 'Use letters, numbers, and underscores only';
export const SIX_DIGIT_CODE_MESSAGE = 'Enter the six-digit code';
export const MESSAGE_NEEDS_CONTENT_MESSAGE = 'A message needs text or an attachment';
export const ROLE_UPDATE_EMPTY_MESSAGE = 'At least one role field is required';
export const OVERRIDE_OVERLAP_MESSAGE = 'The same permission cannot be allowed and denied';

export const FIXED_MESSAGES = [
  HANDLE_PATTERN_MESSAGE,
  SIX_DIGIT_CODE_MESSAGE,
  MESSAGE_NEEDS_CONTENT_MESSAGE,
  ROLE_UPDATE_EMPTY_MESSAGE,
  OVERRIDE_OVERLAP_MESSAGE,
] as const;
