import { defineConfig } from 'vitest/config'

// The quit of the real launcher built with AddressSanitizer (scripts/test.d/launcher-quit builds it into BUILD_DIR).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/quit/**/*.test.ts'],
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
})
