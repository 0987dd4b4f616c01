export * from './store';
export * from './unsent';
export * from './settings';
export * from './mediaPreferences';
