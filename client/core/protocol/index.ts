export * from './forms';
export * from './limits';
export * from './messages';
export * from './permissions';
export * from './records';
export * from './requests';
