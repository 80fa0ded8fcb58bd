import { defineConfig } from 'vitest/config'

// Tests of the built dist/: file checks and the page in Chromium under the real content security policy.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/dist/**/*.test.ts'],
    testTimeout: 30_000,
    hookTimeout: 60_000,
    // Polls wait for something the page does in its own time; a loaded machine
    // (all test files run side by side) can take longer than the 1 s default.
    expect: { poll: { timeout: 10_000 } },
  },
})
