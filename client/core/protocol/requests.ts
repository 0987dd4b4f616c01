import * as z from 'zod/mini';
import {
  channelKindSchema,
  emailSchema,
  handleSchema,
  idSchema,
  integerSchema,
  moderationActionSchema,
  passwordSchema,
  presenceSchema,
  sixDigitCodeSchema,
  trimmed,
  uploadMimeTypeSchema,
} from './forms';
import { DEFAULT_PAGE_SIZE, MAX_MESSAGE_ATTACHMENTS, MAX_MESSAGE_LENGTH, MAX_PAGE_SIZE, MAX_UPLOAD_BYTES } from './limits';
import {
  MESSAGE_NEEDS_CONTENT_MESSAGE,
  OVERRIDE_OVERLAP_MESSAGE,
  ROLE_UPDATE_EMPTY_MESSAGE,
} from './messages';
import { ALL_PERMISSIONS } from './permissions';

// Rules of request bodies, queries and gateway payloads. Closed rules (strictObject)
// reject fields they do not list. Whole-record checks (`.check`) run after the
// fields; zod skips them when a field is missing or of the wrong type and still
// runs them when fields only failed a bound, a format or a pattern, or when an
// unknown field was met.

/** Adds a failure of the whole record (no field path) when `holds` is false. */
function wholeRecord<T>(holds: (value: T) => boolean, message: string) {
  return (payload: z.core.ParsePayload<T>) => {
    if (!holds(payload.value)) {
      payload.issues.push({ code: 'custom', message, input: payload.value, path: [] });
    }
  };
}

const isPresent = (value: unknown) => value !== undefined;

export const registerSchema = z.strictObject({
  email: z.optional(emailSchema),
  handle: handleSchema,
  displayName: trimmed(1, 64),
  password: passwordSchema,
});

export const verifyEmailSchema = z.strictObject({
  email: emailSchema,
  code: sixDigitCodeSchema,
});

export const loginSchema = z.strictObject({
  login: trimmed(3, 254),
  password: z.string().check(z.minLength(1), z.maxLength(128)),
  totpCode: z.optional(z.string().check(z.regex(/^[0-9]{6}$/, 'Invalid code'))),
});

export const deviceChallengeSchema = z.strictObject({
  challengeId: idSchema,
  code: sixDigitCodeSchema,
});

export const requestEmailSchema = z.strictObject({
  email: emailSchema,
});

export const confirmEmailSchema = z.strictObject({
  email: emailSchema,
  code: sixDigitCodeSchema,
});

export const updateProfileSchema = z.strictObject({
  displayName: z.optional(trimmed(1, 64)),
  bio: z.optional(z.nullable(trimmed(0, 300))),
  statusText: z.optional(z.nullable(trimmed(0, 100))),
  avatarAssetId: z.optional(z.nullable(idSchema)),
});

export const createCommunitySchema = z.strictObject({
  name: trimmed(2, 80),
  description: z.optional(trimmed(0, 500)),
});

export const updateCommunitySchema = z.strictObject({
  name: z.optional(trimmed(2, 80)),
  description: z.optional(z.nullable(trimmed(0, 500))),
  iconAssetId: z.optional(z.nullable(idSchema)),
});

export const addCommunityMemberSchema = z.strictObject({
  // "@Alice" and "alice" name the same user: one leading "@" is dropped.
  username: z.pipe(
    z.string().check(
      z.trim(),
      z.overwrite((name) => (name.startsWith('@') ? name.slice(1) : name)),
    ),
    handleSchema,
  ),
});

export const moderateCommunityMemberSchema = z.strictObject({
  action: moderationActionSchema,
  reason: z.optional(trimmed(0, 500)),
  timeoutMinutes: z.optional(integerSchema().check(z.minimum(1), z.maximum(10080))),
});

export const createChannelSchema = z.strictObject({
  name: trimmed(1, 80),
  kind: channelKindSchema,
  parentId: z.optional(z.nullable(idSchema)),
  topic: z.optional(z.nullable(trimmed(0, 1024))),
  isPrivate: z._default(z.boolean(), false),
});

export const updateChannelSchema = z.strictObject({
  name: trimmed(1, 80),
});

export const createInviteSchema = z.strictObject({
  expiresInHours: z._default(z.nullable(integerSchema().check(z.minimum(1), z.maximum(720))), 168),
  maxUses: z._default(z.nullable(integerSchema().check(z.minimum(1), z.maximum(10000))), null),
});

export const createDirectConversationSchema = z.strictObject({
  participantIds: z.array(idSchema).check(z.minLength(1)),
  name: z.optional(trimmed(1, 80)),
});

export const addConversationParticipantSchema = z.strictObject({
  userId: idSchema,
});

export const updateConversationSchema = z
  .strictObject({
    name: z.optional(trimmed(1, 80)),
    iconAssetId: z.optional(z.nullable(idSchema)),
  })
  .check(
    wholeRecord(
      (body) => isPresent(body.name) || isPresent(body.iconAssetId),
      'Nothing to update: give a name or an icon',
    ),
  );

export const createMessageSchema = z
  .strictObject({
    clientId: idSchema,
    content: z._default(trimmed(0, MAX_MESSAGE_LENGTH), ''),
    replyToId: z.optional(z.nullable(idSchema)),
    attachmentIds: z._default(z.array(idSchema).check(z.maxLength(MAX_MESSAGE_ATTACHMENTS)), []),
  })
  .check(
    wholeRecord((body) => body.content.length > 0 || body.attachmentIds.length > 0, MESSAGE_NEEDS_CONTENT_MESSAGE),
  );

export const updateMessageSchema = z.strictObject({
  content: trimmed(1, MAX_MESSAGE_LENGTH),
  version: integerSchema().check(z.positive()),
});

export const setReactionSchema = z.strictObject({
  emoji: trimmed(1, 32),
  active: z.boolean(),
});

export const createCallSchema = z.strictObject({
  clientId: idSchema,
});

export const markChannelReadSchema = z.strictObject({
  sequence: integerSchema().check(z.minimum(0)),
});

const roleColorSchema = z.string().check(z.regex(/^#[0-9A-Fa-f]{6}$/, 'Invalid colour'));
const rolePermissionsSchema = integerSchema().check(z.minimum(0), z.maximum(ALL_PERMISSIONS));

export const createRoleSchema = z.strictObject({
  name: trimmed(1, 64),
  color: z.optional(z.nullable(roleColorSchema)),
  permissions: rolePermissionsSchema,
});

export const updateRoleSchema = z
  .strictObject({
    name: z.optional(trimmed(1, 64)),
    color: z.optional(z.nullable(roleColorSchema)),
    permissions: z.optional(rolePermissionsSchema),
  })
  .check(
    wholeRecord(
      (body) => isPresent(body.name) || isPresent(body.color) || isPresent(body.permissions),
      ROLE_UPDATE_EMPTY_MESSAGE,
    ),
  );

/** Whether two permission sets share a bit, on the exact integer values. */
function overlaps(allow: number, deny: number): boolean {
  return (BigInt(allow) & BigInt(deny)) !== 0n;
}

export const channelOverrideSchema = z
  .strictObject({
    allow: integerSchema().check(z.minimum(0)),
    deny: integerSchema().check(z.minimum(0)),
  })
  .check(wholeRecord((override) => !overlaps(override.allow, override.deny), OVERRIDE_OVERLAP_MESSAGE));

export type ChannelOverride = z.infer<typeof channelOverrideSchema>;

export const REPORT_CATEGORIES = ['SPAM', 'HARASSMENT', 'HATE', 'VIOLENCE', 'ILLEGAL', 'OTHER'] as const;

/** A report about exactly one thing: a user or a message. */
export const createReportSchema = z
  .strictObject({
    category: z.enum(REPORT_CATEGORIES),
    description: trimmed(1, 1000),
    targetUserId: z.optional(idSchema),
    messageId: z.optional(idSchema),
  })
  .check(
    wholeRecord(
      (body) => isPresent(body.targetUserId) !== isPresent(body.messageId),
      'Report either a user or a message',
    ),
  );

/** An operator's decision on an open report. */
export const decideReportSchema = z.strictObject({
  status: z.enum(['RESOLVED', 'REJECTED']),
  resolution: trimmed(1, 500),
});

export const uploadIntentSchema = z.strictObject({
  fileName: trimmed(1, 255),
  mimeType: uploadMimeTypeSchema,
  size: integerSchema().check(z.positive(), z.maximum(MAX_UPLOAD_BYTES)),
});

export const screenShareSchema = z.strictObject({
  active: z.boolean(),
});

// A query value arrives as text. Decimal text (optional minus, digits, optional
// fraction) is converted to a number; anything else is of the wrong type.
const DECIMAL_TEXT = /^-?[0-9]+(?:\.[0-9]+)?$/;
const fromQueryText = <Rule extends z.ZodMiniType>(rule: Rule) =>
  z.pipe(
    z.transform((value: unknown) => (typeof value === 'string' && DECIMAL_TEXT.test(value) ? Number(value) : value)),
    rule,
  );

/** Open: other query parameters are dropped. */
export const paginationSchema = z.object({
  before: z.optional(idSchema),
  afterSequence: z.optional(fromQueryText(integerSchema().check(z.minimum(0)))),
  limit: z._default(fromQueryText(integerSchema().check(z.minimum(1), z.maximum(MAX_PAGE_SIZE))), DEFAULT_PAGE_SIZE),
});

export const socketSubscribeSchema = z.strictObject({
  channelId: idSchema,
});

export const socketTypingSchema = z.strictObject({
  channelId: idSchema,
  active: z.boolean(),
});

export const socketPresenceSchema = z.strictObject({
  presence: presenceSchema,
});

/** The shape a caller builds for a rule (before normalisation). */
export type BodyOf<Rule extends z.ZodMiniType> = z.input<Rule>;
