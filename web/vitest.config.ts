import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    // Each page-test file runs its own Chromium; two files at a time leave
    // room for the machine's other work.
    maxWorkers: 2,
    minWorkers: 1,
    projects: [
      {
        test: {
          name: 'units',
          environment: 'jsdom',
          include: ['src/**/*.test.ts', 'tests/support/**/*.test.ts'],
        },
      },
      {
        test: {
          name: 'pages',
          environment: 'node',
          include: ['tests/pages/**/*.test.ts', 'tests/build/**/*.test.ts'],
          globalSetup: ['tests/support/global-setup.ts'],
          testTimeout: 30_000,
          hookTimeout: 60_000,
        },
      },
    ],
  },
});
