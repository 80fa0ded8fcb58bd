// Builds the card harness with the app's own Vite config into a temporary folder (public/ files included).
import { mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { build } from 'vite'
import { FRONTEND_ROOT } from '../rig/appConfig'

export const HARNESS_PATH = '/tests/catalogue/harness.html'

export async function buildHarness(): Promise<string> {
  const outDir = mkdtempSync(path.join(tmpdir(), 'tanvo-catalogue-harness-'))
  await build({
    configFile: path.join(FRONTEND_ROOT, 'vite.config.ts'),
    root: FRONTEND_ROOT,
    logLevel: 'warn',
    build: { outDir, emptyOutDir: true, rollupOptions: { input: path.join(FRONTEND_ROOT, 'tests/catalogue/harness.html') } },
  })
  return outDir
}
