import { z } from 'zod';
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
  email: emailSchema.optional(),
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
  password: z.string().min(1).max(128),
  totpCode: z
    .string()
    .regex(/^[0-9]{6}$/, 'Invalid code')
    .optional(),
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
  displayName: trimmed(1, 64).optional(),
  bio: trimmed(0, 300).nullable().optional(),
  statusText: trimmed(0, 100).nullable().optional(),
  avatarAssetId: idSchema.nullable().optional(),
});

export const createCommunitySchema = z.strictObject({
  name: trimmed(2, 80),
  description: trimmed(0, 500).optional(),
});

export const updateCommunitySchema = z.strictObject({
  name: trimmed(2, 80).optional(),
  description: trimmed(0, 500).nullable().optional(),
  iconAssetId: idSchema.nullable().optional(),
});

export const addCommunityMemberSchema = z.strictObject({
  // "@Alice" and "alice" name the same user: one leading "@" is dropped.
  username: z
    .string()
    .trim()
    .overwrite((name) => (name.startsWith('@') ? name.slice(1) : name))
    .pipe(handleSchema),
});

export const moderateCommunityMemberSchema = z.strictObject({
  action: moderationActionSchema,
  reason: trimmed(0, 500).optional(),
  timeoutMinutes: integerSchema().min(1).max(10080).optional(),
});

export const createChannelSchema = z.strictObject({
  name: trimmed(1, 80),
  kind: channelKindSchema,
  parentId: idSchema.nullable().optional(),
  topic: trimmed(0, 1024).nullable().optional(),
  isPrivate: z.boolean().default(false),
});

export const updateChannelSchema = z.strictObject({
  name: trimmed(1, 80),
});

export const createInviteSchema = z.strictObject({
  expiresInHours: integerSchema().min(1).max(720).nullable().default(168),
  maxUses: integerSchema().min(1).max(10000).nullable().default(null),
});

export const createDirectConversationSchema = z.strictObject({
  participantIds: z.array(idSchema).min(1),
  name: trimmed(1, 80).optional(),
});

export const addConversationParticipantSchema = z.strictObject({
  userId: idSchema,
});

export const updateConversationSchema = z
  .strictObject({
    name: trimmed(1, 80).optional(),
    iconAssetId: idSchema.nullable().optional(),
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
    content: trimmed(0, MAX_MESSAGE_LENGTH).default(''),
    replyToId: idSchema.nullable().optional(),
    attachmentIds: z.array(idSchema).max(MAX_MESSAGE_ATTACHMENTS).default([]),
  })
  .check(
    wholeRecord((body) => body.content.length > 0 || body.attachmentIds.length > 0, MESSAGE_NEEDS_CONTENT_MESSAGE),
  );

export const updateMessageSchema = z.strictObject({
  content: trimmed(1, MAX_MESSAGE_LENGTH),
  version: integerSchema().positive(),
});

export const setReactionSchema = z.strictObject({
  emoji: trimmed(1, 32),
  active: z.boolean(),
});

export const createCallSchema = z.strictObject({
  clientId: idSchema,
});

export const markChannelReadSchema = z.strictObject({
  sequence: integerSchema().min(0),
});

const roleColorSchema = z.string().regex(/^#[0-9A-Fa-f]{6}$/, 'Invalid colour');
const rolePermissionsSchema = integerSchema().min(0).max(ALL_PERMISSIONS);

export const createRoleSchema = z.strictObject({
  name: trimmed(1, 64),
  color: roleColorSchema.nullable().optional(),
  permissions: rolePermissionsSchema,
});

export const updateRoleSchema = z
  .strictObject({
    name: trimmed(1, 64).optional(),
    color: roleColorSchema.nullable().optional(),
    permissions: rolePermissionsSchema.optional(),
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
    allow: integerSchema().min(0),
    deny: integerSchema().min(0),
  })
  .check(wholeRecord((override) => !overlaps(override.allow, override.deny), OVERRIDE_OVERLAP_MESSAGE));

export type ChannelOverride = z.infer<typeof channelOverrideSchema>;

export const REPORT_CATEGORIES = ['SPAM', 'HARASSMENT', 'HATE', 'VIOLENCE', 'ILLEGAL', 'OTHER'] as const;

/** A report about exactly one thing: a user or a message. */
export const createReportSchema = z
  .strictObject({
    category: z.enum(REPORT_CATEGORIES),
    description: trimmed(1, 1000),
    targetUserId: idSchema.optional(),
    messageId: idSchema.optional(),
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
  size: integerSchema().positive().max(MAX_UPLOAD_BYTES),
});

export const screenShareSchema = z.strictObject({
  active: z.boolean(),
});

// A query value arrives as text. Decimal text (optional minus, digits, optional
// fraction) is converted to a number; anything else is of the wrong type.
const DECIMAL_TEXT = /^-?[0-9]+(?:\.[0-9]+)?$/;
const fromQueryText = <Rule extends z.ZodType>(rule: Rule) =>
  z.preprocess((value) => (typeof value === 'string' && DECIMAL_TEXT.test(value) ? Number(value) : value), rule);

/** Open: other query parameters are dropped. */
export const paginationSchema = z.object({
  before: idSchema.optional(),
  afterSequence: fromQueryText(integerSchema().min(0)).optional(),
  limit: fromQueryText(integerSchema().min(1).max(MAX_PAGE_SIZE)).default(DEFAULT_PAGE_SIZE),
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
export type BodyOf<Rule extends z.ZodType> = z.input<Rule>;
