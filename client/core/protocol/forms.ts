import * as z from 'zod/mini';
import { HANDLE_PATTERN_MESSAGE, SIX_DIGIT_CODE_MESSAGE } from './messages';
import { UPLOAD_MIME_TYPES } from './limits';

// Text lengths count Unicode characters (code points), and trimming removes
// what String.prototype.trim removes (Unicode white space and line terminators).

const UUID_PATTERN = /^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$/;

/** A UUID of any version, letters of either case. */
export const idSchema = z.string().check(z.regex(UUID_PATTERN, 'Invalid identifier'));

const DATE_TIME_PATTERN = /^(\d{4})-(\d{2})-(\d{2})T(?:[01]\d|2[0-3]):[0-5]\d(?::[0-5]\d(?:\.\d+)?)?Z$/;

function daysInMonth(year: number, month: number): number {
  if (month === 2) {
    const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
    return leap ? 29 : 28;
  }
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

/** A UTC date-time: date, "T", hours and minutes, optional seconds and fraction, then "Z". */
export function isDateTime(text: string): boolean {
  const match = DATE_TIME_PATTERN.exec(text);
  if (!match) return false;
  const year = Number(match[1]);
  const month = Number(match[2]);
  const day = Number(match[3]);
  return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month);
}

export const dateSchema = z.string().check(z.refine(isDateTime, 'Invalid date-time'));

/** A user name: trimmed, 3 to 32 ASCII letters, digits or underscores, lower-cased. */
export const handleSchema = z
  .string()
  .check(z.trim(), z.minLength(3), z.maxLength(32), z.regex(/^[A-Za-z0-9_]*$/, HANDLE_PATTERN_MESSAGE), z.toLowerCase());

/** Not trimmed: spaces are part of a password. */
export const passwordSchema = z.string().check(z.minLength(8), z.maxLength(128));

// Local part: runs of allowed characters joined by single dots (so no leading,
// trailing or doubled dot); domain: labels each followed by a dot, not starting
// with a hyphen; a final label of at least two letters.
const EMAIL_PATTERN = /^[A-Za-z0-9_'+-]+(?:\.[A-Za-z0-9_'+-]+)*@(?:[A-Za-z0-9][A-Za-z0-9-]*\.)+[A-Za-z]{2,}$/;

export function isEmail(text: string): boolean {
  return EMAIL_PATTERN.test(text);
}

/** An e-mail address in a request: trimmed, at most 254 characters, lower-cased. */
export const emailSchema = z
  .string()
  .check(z.trim(), z.maxLength(254), z.regex(EMAIL_PATTERN, 'Invalid email address'), z.toLowerCase());

/** An e-mail address as the service returns it. */
export const emailAddressSchema = z.string().check(z.maxLength(254), z.regex(EMAIL_PATTERN, 'Invalid email address'));

export function isAbsoluteUrl(text: string): boolean {
  try {
    new URL(text);
    return true;
  } catch {
    return false;
  }
}

export const urlSchema = z.string().check(z.refine(isAbsoluteUrl, 'Invalid URL'));

/** Six ASCII digits after trimming, with the protocol's own message. */
export const sixDigitCodeSchema = z.string().check(z.trim(), z.regex(/^[0-9]{6}$/, SIX_DIGIT_CODE_MESSAGE));

/** A whole number (a JSON number with an integral value). */
export const integerSchema = () => z.int();

/** A text field that is trimmed before its bounds are checked. */
export const trimmed = (min: number, max: number) => z.string().check(z.trim(), z.minLength(min), z.maxLength(max));

export const presenceSchema = z.enum(['ONLINE', 'IDLE', 'DND', 'OFFLINE']);
export const accountRoleSchema = z.enum(['USER', 'PLATFORM_ADMIN']);
export const channelKindSchema = z.enum(['CATEGORY', 'TEXT', 'VOICE']);
export const conversationKindSchema = z.enum(['DIRECT', 'GROUP_DIRECT']);
export const messageKindSchema = z.enum(['USER', 'MISSED_CALL', 'CALL_EVENT', 'GROUP_EVENT']);
export const callStatusSchema = z.enum(['RINGING', 'ACTIVE', 'DECLINED', 'MISSED', 'CANCELED', 'ENDED']);
export const callRecipientStatusSchema = z.enum(['PENDING', 'ACCEPTED', 'DECLINED', 'EXPIRED']);
export const moderationActionSchema = z.enum(['KICK', 'BAN', 'TIMEOUT', 'MUTE', 'UNMUTE', 'DEAFEN', 'UNDEAFEN']);
export const uploadMimeTypeSchema = z.enum(UPLOAD_MIME_TYPES);
export const friendRequestDirectionSchema = z.enum(['INCOMING', 'OUTGOING']);

export type Presence = z.infer<typeof presenceSchema>;
export type AccountRole = z.infer<typeof accountRoleSchema>;
export type ChannelKind = z.infer<typeof channelKindSchema>;
export type ConversationKind = z.infer<typeof conversationKindSchema>;
export type MessageKind = z.infer<typeof messageKindSchema>;
export type CallStatus = z.infer<typeof callStatusSchema>;
export type CallRecipientStatus = z.infer<typeof callRecipientStatusSchema>;
export type ModerationAction = z.infer<typeof moderationActionSchema>;
export type FriendRequestDirection = z.infer<typeof friendRequestDirectionSchema>;

/** Final call states: the call no longer rings or runs. */
export const FINAL_CALL_STATUSES: readonly CallStatus[] = ['DECLINED', 'MISSED', 'CANCELED', 'ENDED'];

/** Upload check states as read; any other value means the check is still running. */
export const UPLOAD_READY = 'READY';
export const UPLOAD_REJECTED = 'REJECTED';
export type UploadStatus = string;
