import './widgets.css';

export { useVoice, type Voice, type VoiceInput } from './useVoice';
export { ProfileDock } from './ProfileDock';
export { ConnectionDock, OccupantLines, VoicePreview } from './lazyWidgets';
export { previewTop } from './preview';
export { preloadVoiceRoom } from './preload';
export type { ParticipantVoiceStates } from './occupants';
export { isOnView, type VoiceSession } from './session';
export type { VoiceRoomScreenProps } from './VoiceRoomScreen';
