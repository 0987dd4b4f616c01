// The voice widgets that show only once there is something to show; loaded on
// first use so the workspace's first load stays small.
export { ConnectionDock } from './ConnectionDock';
export { OccupantLines } from './OccupantLines';
export { VoicePreview } from './VoicePreview';
