// Test pages of their own (tests/<name>/harness.html), built with the app's own Vite config into a temporary folder
// (public/ files included), so they run under the same policy and settings as dist/.
import { mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { build } from 'vite'
import { FRONTEND_ROOT } from './appConfig'

export interface Harness {
  /** The page's path on the test server. */
  path: string
  /** Builds it; resolves to the output folder. */
  build(): Promise<string>
}

export function harness(name: string): Harness {
  const page = `tests/${name}/harness.html`
  return {
    path: `/${page}`,
    async build() {
      const outDir = mkdtempSync(path.join(tmpdir(), `tanvo-${name}-harness-`))
      await build({
        configFile: path.join(FRONTEND_ROOT, 'vite.config.ts'),
        root: FRONTEND_ROOT,
        logLevel: 'error',
        build: { outDir, emptyOutDir: true, rollupOptions: { input: path.join(FRONTEND_ROOT, page) } },
      })
      return outDir
    },
  }
}
