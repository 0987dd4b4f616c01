import '@testing-library/react';
import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { z } from 'zod';
import './app/polyfills';

// The same zod mode as the built interface (no code generation).
z.config({ jitless: true });

afterEach(() => {
  cleanup();
});
