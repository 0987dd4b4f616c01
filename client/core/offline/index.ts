export * from './store';
export * from './settings';
export * from './mediaPreferences';
