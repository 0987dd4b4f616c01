// The end-to-end tests' harnesses and account steps, for the benchmarks (one load for all).
export * as browser from '../e2e/browser/harness';
export * as desktop from '../e2e/desktop/harness';
export * as flows from '../e2e/browser/flows';
export * as service from '../service/tests/harness';
export * as media from '../e2e/media/harness';
export * as voice from '../e2e/voice/serviceRig';
