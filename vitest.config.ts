import { defineConfig } from 'vitest/config';

// One test command for every TypeScript suite; each project is one kind of test.
export default defineConfig({
  test: {
    projects: [
      {
        extends: './client/vite.config.ts',
        test: {
          name: 'client',
          include: ['client/**/*.test.{ts,tsx}'],
          environment: 'happy-dom',
          setupFiles: ['client/test-setup.ts'],
        },
      },
      {
        test: {
          name: 'service',
          include: ['service/tests/**/*.test.ts'],
          environment: 'node',
          testTimeout: 30000,
          hookTimeout: 60000,
          fileParallelism: false,
        },
      },
      {
        test: {
          name: 'e2e',
          include: ['e2e/**/*.test.ts'],
          environment: 'node',
          testTimeout: 120000,
          hookTimeout: 120000,
          // Real processes on a loaded machine: give every poll room by default.
          expect: { poll: { timeout: 20000 } },
          fileParallelism: false,
        },
      },
    ],
  },
});
