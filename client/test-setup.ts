import '@testing-library/react';
import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import * as z from 'zod/mini';
import './app/polyfills';

// The same zod mode as the built interface (no code generation).
z.config({ jitless: true });

afterEach(() => {
  cleanup();
});
