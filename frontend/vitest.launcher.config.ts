import { defineConfig } from 'vitest/config'

// The built dist/ inside the real launcher (needs the launcher built, Xvfb and WebKitWebDriver).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/launcher/**/*.test.ts'],
    testTimeout: 30_000,
    hookTimeout: 60_000,
    // Files that start a devstack on the launcher's fixed ports must not overlap.
    fileParallelism: false,
  },
})
