// Runs the unit tests and the tests of the built dist/ and fails when any fails or when none ran at all.
import { spawnSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'

const out = mkdtempSync(path.join(tmpdir(), 'tanvo-frontend-tests-'))
const suites = [
  ['unit', []],
  ['dist', ['-c', 'vitest.dist.config.ts']],
]
// Inside the real launcher: from scripts/test, which sets BUILD_DIR after building it (by hand: BUILD_DIR=build).
if (process.env.BUILD_DIR) suites.push(['launcher', ['-c', 'vitest.launcher.config.ts']])
else console.log('frontend: BUILD_DIR is not set, the smoke test inside the launcher does not run')
let passed = 0
let failed = 0
let skipped = 0
let status = 0
for (const [name, args] of suites) {
  const report = path.join(out, `${name}.json`)
  const r = spawnSync('npx', ['vitest', 'run', ...args, '--reporter=default', '--reporter=json', `--outputFile.json=${report}`], {
    stdio: 'inherit',
    env: { ...process.env, NO_COLOR: '1' },
  })
  if (r.status !== 0) status = 1
  try {
    const j = JSON.parse(readFileSync(report, 'utf8'))
    passed += j.numPassedTests
    failed += j.numFailedTests
    skipped += j.numPendingTests + j.numTodoTests
    if (j.numPassedTests === 0) {
      console.error(`frontend ${name} tests: no test ran`)
      status = 1
    }
  } catch {
    console.error(`frontend ${name} tests: no report`)
    status = 1
  }
}
rmSync(out, { recursive: true, force: true })
console.log(`frontend: ${passed} passed, ${failed} failed, ${skipped} skipped`)
process.exit(failed > 0 ? 1 : status)
