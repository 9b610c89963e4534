import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    // Every test process starts in one time zone and one locale, so that
    // local date and time texts are the same on every machine (the locale is
    // read once, when the process starts).
    env: { TZ: 'UTC', LC_ALL: 'en_US.UTF-8' },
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
