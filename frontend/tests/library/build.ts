// Builds the library harness with the app's own Vite config into a temporary folder.
import { mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { build } from 'vite'
import { FRONTEND_ROOT } from '../rig/appConfig'

export const HARNESS_PATH = '/tests/library/harness.html'

export async function buildHarness(): Promise<string> {
  const outDir = mkdtempSync(path.join(tmpdir(), 'tanvo-library-harness-'))
  await build({
    configFile: path.join(FRONTEND_ROOT, 'vite.config.ts'),
    root: FRONTEND_ROOT,
    logLevel: 'error',
    build: { outDir, emptyOutDir: true, rollupOptions: { input: path.join(FRONTEND_ROOT, 'tests/library/harness.html') } },
  })
  return outDir
}
