import * as z from 'zod/mini';
import {
  accountRoleSchema,
  callRecipientStatusSchema,
  callStatusSchema,
  channelKindSchema,
  conversationKindSchema,
  dateSchema,
  emailAddressSchema,
  friendRequestDirectionSchema,
  idSchema,
  integerSchema,
  messageKindSchema,
  presenceSchema,
  urlSchema,
  type ChannelKind,
  type FriendRequestDirection,
  type UploadStatus,
} from './forms';

// Records the service returns. The rules are open: fields they do not list are dropped.

export const userSchema = z.object({
  id: idSchema,
  handle: z.string(),
  displayName: z.string(),
  bio: z.nullable(z.string()),
  avatarAssetId: z.nullable(idSchema),
  avatarUrl: z.nullable(urlSchema),
  statusText: z.nullable(z.string()),
  presence: presenceSchema,
  accountRole: z.optional(accountRoleSchema),
  email: z.optional(z.nullable(emailAddressSchema)),
  emailVerified: z.optional(z.boolean()),
});

export const tokenPairSchema = z.object({
  accessToken: z.string(),
  expiresIn: integerSchema().check(z.positive()),
  user: userSchema,
});

export const attachmentSchema = z.object({
  id: idSchema,
  fileName: z.string(),
  mimeType: z.string(),
  size: integerSchema().check(z.minimum(0)),
  url: z.nullable(urlSchema),
});

export const reactionSchema = z.object({
  emoji: z.string(),
  count: integerSchema().check(z.minimum(0)),
  reacted: z.boolean(),
});

export const messageSchema = z.object({
  id: idSchema,
  channelId: idSchema,
  sequence: integerSchema().check(z.positive()),
  clientId: idSchema,
  content: z.string(),
  kind: z._default(messageKindSchema, 'USER'),
  callId: z.optional(z.nullable(idSchema)),
  author: userSchema,
  replyToId: z.nullable(idSchema),
  version: integerSchema().check(z.positive()),
  editedAt: z.nullable(dateSchema),
  deletedAt: z.nullable(dateSchema),
  createdAt: dateSchema,
  attachments: z.array(attachmentSchema),
  reactions: z.array(reactionSchema),
});

export const callRecipientSchema = z.object({
  user: userSchema,
  status: callRecipientStatusSchema,
  acceptedAt: z.nullable(dateSchema),
  declinedAt: z.nullable(dateSchema),
});

export const callSchema = z.object({
  id: idSchema,
  channelId: idSchema,
  clientId: idSchema,
  status: callStatusSchema,
  expiresAt: dateSchema,
  answeredAt: z.nullable(dateSchema),
  endedAt: z.nullable(dateSchema),
  createdAt: dateSchema,
  caller: userSchema,
  channel: z.object({
    id: idSchema,
    kind: conversationKindSchema,
    name: z.nullable(z.string()),
  }),
  recipients: z.array(callRecipientSchema),
});

export const conversationSchema = z.object({
  id: idSchema,
  kind: conversationKindSchema,
  name: z.nullable(z.string()),
  iconAssetId: z.nullable(idSchema),
  ownerId: z.nullable(idSchema),
  participants: z.array(userSchema),
  lastMessage: z.nullable(messageSchema),
  lastReadSequence: integerSchema().check(z.minimum(0)),
  latestSequence: integerSchema().check(z.minimum(0)),
  unreadCount: integerSchema().check(z.minimum(0)),
});

export const roleSchema = z.object({
  id: idSchema,
  name: z.string(),
  color: z.nullable(z.string()),
  position: integerSchema(),
  permissions: integerSchema().check(z.minimum(0)),
  isDefault: z.boolean(),
});

export type User = z.infer<typeof userSchema>;
export type TokenPair = z.infer<typeof tokenPairSchema>;
export type Attachment = z.infer<typeof attachmentSchema>;
export type Reaction = z.infer<typeof reactionSchema>;
export type Message = z.infer<typeof messageSchema>;
export type CallRecipient = z.infer<typeof callRecipientSchema>;
export type Call = z.infer<typeof callSchema>;
export type Conversation = z.infer<typeof conversationSchema>;
export type Role = z.infer<typeof roleSchema>;

// Records the client reads without a rule: only the fields below are read.

export interface Channel {
  id: string;
  name: string;
  kind: ChannelKind;
  parentId: string | null;
  topic: string | null;
  isPrivate: boolean;
  /** Absent or 0: no badge. */
  unreadCount?: number;
}

export interface CommunityMember {
  id: string;
  userId: string;
  user: User;
  nickname: string | null;
  roles: { role: Role }[];
  voiceMuted: boolean;
  voiceDeafened: boolean;
}

/** A community as a list entry (GET /v1/communities). */
export interface Community {
  id: string;
  name: string;
  iconAssetId: string | null;
  ownerId: string;
  /** Absent or 0: no badge. */
  unreadCount?: number;
}

/** A community with its detail (GET and PATCH /v1/communities/{id}). */
export interface CommunityDetail extends Community {
  description: string | null;
  /** The current user's effective permission set; absent counts as 0. */
  myPermissions?: number;
  channels: Channel[];
  members: CommunityMember[];
  roles: Role[];
}

export interface Friend {
  id: string;
  user: User;
}

export interface FriendRequest {
  id: string;
  direction: FriendRequestDirection;
  user: User;
}

export interface VoiceOccupant {
  identity: string;
  displayName?: string;
  /** Null for a participant the room saw before the service reported it. */
  handle: string | null;
  avatarAssetId: string | null;
  microphoneEnabled?: boolean;
  deafened: boolean;
  screenSharing: boolean;
}

export interface VoiceOccupantsSnapshot {
  channelId: string;
  occupants: VoiceOccupant[];
}

/** The answer of POST /v1/uploads. */
export interface UploadIntent {
  assetId: string;
  upload: { url: string; fields: Record<string, string> };
}

/** The answer of GET /v1/uploads/{assetId}. */
export interface UploadStatusAnswer {
  status: UploadStatus;
}

/** The address of an asset (GET /v1/assets/{id}/display and /download). */
export interface AssetLink {
  url: string;
  /** When the address stops working (ISO 8601). */
  expiresAt?: string;
}

/** The invite answers: the created link, the public preview, and a join. */
export interface Invite {
  url: string;
}
export interface InvitePreview {
  name: string;
  description: string | null;
}
export interface InviteJoin {
  communityId: string;
}

