import '@testing-library/react';
import { afterEach, vi } from 'vitest';
import { cleanup, configure, getConfig } from '@testing-library/react';
import * as z from 'zod/mini';
import './app/polyfills';

// The same zod mode as the built interface (no code generation).
z.config({ jitless: true });

// A query that fails inside waitFor or findBy* is asked again until it holds,
// and only the last failure is shown, with the document printed when the wait
// gives up (waitFor asks getElementError again then). Printing the whole
// document for every failed try, as the default does, is most of what a long
// wait costs on a large screen, so tries fail without the print.
const printingElementError = getConfig().getElementError;
const polling = () => (getConfig() as { _disableExpensiveErrorDiagnostics?: boolean })._disableExpensiveErrorDiagnostics;
// How long waitFor and findBy* wait for what they look for, and how long a
// test may take; both end as soon as what they wait for holds. The defaults (one
// second, five) are too short for a whole workspace to start on a busy machine.
// A wait gives up well before the test does, so it still shows what it waited for.
vi.setConfig({ testTimeout: 30000 });
configure({
  asyncUtilTimeout: 10000,
  getElementError(message, container) {
    if (!polling()) return printingElementError(message, container);
    const error = new Error(message ?? '');
    error.name = 'TestingLibraryElementError';
    return error;
  },
});

afterEach(() => {
  cleanup();
});
