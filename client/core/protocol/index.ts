export * from './forms';
export * from './limits';
export * from './messages';
export * from './permissions';
export * from './records';
// The request rules (./requests) are imported where bodies are checked, not
// from here: the interface itself sends bodies it built and never parses one,
// so the rules stay out of its bundles.
