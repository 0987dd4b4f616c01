import type { Channel } from '../core/protocol';

export interface ChannelGroup {
  /** The category's id; null for the group of channels without a parent. */
  categoryId: string | null;
  heading: string;
  channels: Channel[];
}

export const UNGROUPED_HEADING = 'Каналы';

/**
 * The channel tree in the service's order: one group per category with its
 * channels, then "Каналы" with every channel that has no parent. A channel whose
 * parent is not a category of the list is shown nowhere.
 */
export function buildChannelTree(channels: readonly Channel[]): ChannelGroup[] {
  const categories = channels.filter((channel) => channel.kind === 'CATEGORY');
  const groups: ChannelGroup[] = categories.map((category) => ({
    categoryId: category.id,
    heading: category.name,
    channels: channels.filter((channel) => channel.kind !== 'CATEGORY' && channel.parentId === category.id),
  }));
  groups.push({
    categoryId: null,
    heading: UNGROUPED_HEADING,
    channels: channels.filter((channel) => channel.kind !== 'CATEGORY' && !channel.parentId),
  });
  return groups;
}

export interface MenuPoint {
  x: number;
  y: number;
}

/** Keeps a context menu inside the window: at most `room` short of the right and bottom edges. */
export function clampMenu(
  point: MenuPoint,
  window: { width: number; height: number },
  room: { across: number; down: number },
): MenuPoint {
  return {
    x: Math.min(point.x, window.width - room.across),
    y: Math.min(point.y, window.height - room.down),
  };
}

export const CHANNEL_MENU_ROOM = { across: 210, down: 100 };
export const COMMUNITY_MENU_ROOM = { across: 220, down: 60 };
