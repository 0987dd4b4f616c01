export { AuthProvider, useAuth, INVALID_SIGN_IN_ANSWER, type Auth, type DeviceChallenge } from './AuthProvider';
