import './widgets.css';

export { useVoice, type Voice, type VoiceInput } from './useVoice';
export { ConnectionDock, ProfileDock } from './VoiceDocks';
export { OccupantLines, type OccupantLinesProps } from './OccupantLines';
export { VoicePreview, previewTop } from './VoicePreview';
export { withOwnOccupant, type ParticipantVoiceStates } from './occupants';
export { isOnView, type VoiceSession } from './session';
export type { VoiceRoomScreenProps } from './VoiceRoomScreen';
