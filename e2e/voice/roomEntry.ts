// What the voice room tests put on a plain page: the room logic over the real
// media client, exactly as the interface runs it.
export { VoiceRoom } from '../../client/voice/voiceRoom';
export { createLivekitRoom } from '../../client/voice/livekitRoom';
