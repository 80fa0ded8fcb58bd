// @vitest-environment node
// The import rules are only worth something if they fire: lint small fixture files placed in a copy of src/ in a
// temporary folder, linted with the project's own configuration, so a run never leaves files in the source tree.
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { ESLint } from 'eslint'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { FRONTEND_ROOT } from '../rig/appConfig'

// The configuration reads its zones and its resolver's tsconfig.json from its own folder, so it is copied too.
const root = mkdtempSync(path.join(tmpdir(), 'lint-fixtures-'))
cpSync(path.join(FRONTEND_ROOT, 'src'), path.join(root, 'src'), { recursive: true })
const tsconfig = JSON.parse(readFileSync(path.join(FRONTEND_ROOT, 'tsconfig.json'), 'utf8')) as Record<string, unknown>
writeFileSync(path.join(root, 'tsconfig.json'), JSON.stringify({ ...tsconfig, include: ['src'] }))
cpSync(path.join(FRONTEND_ROOT, 'eslint.config.js'), path.join(root, 'eslint.config.js'))
symlinkSync(path.join(FRONTEND_ROOT, 'node_modules'), path.join(root, 'node_modules'))
afterAll(() => rmSync(root, { recursive: true, force: true }))

const eslint = new ESLint({ cwd: root })

// One folder below src/<folder>, so the fixtures' relative imports read as from any module there.
const fixtureDir = (folder: string, i: number) => path.join(root, 'src', folder, `lint-fixture-${i}`)

function place(dir: string, files: Record<string, string>): string[] {
  mkdirSync(dir, { recursive: true })
  return Object.entries(files).map(([name, text]) => {
    const file = path.join(dir, name)
    writeFileSync(file, text)
    return file
  })
}

describe('import rules', () => {
  const cases: Array<{ name: string; folder: string; files: Record<string, string>; rules: string[] }> = [
    {
      name: 'a cycle between two modules',
      folder: 'lib',
      files: { 'a.ts': "import { b } from './b'\nexport const a = () => b\n", 'b.ts': "import { a } from './a'\nexport const b = () => a\n" },
      rules: ['import/no-cycle'],
    },
    {
      name: 'a shared control importing the app',
      folder: 'components',
      files: { 'x.ts': "import { Root } from '../../app/Root'\nexport const x = Root\n" },
      rules: ['import/no-restricted-paths'],
    },
    {
      name: 'the platform importing a control',
      folder: 'platform',
      files: { 'x.ts': "import { Logo } from '../../components'\nexport const x = Logo\n" },
      rules: ['import/no-restricted-paths'],
    },
    {
      name: 'a screen touching the bridge directly',
      folder: 'components',
      files: { 'x.ts': 'export const x = () => window.__TANVO_IPC__\n' },
      rules: ['no-restricted-syntax'],
    },
    {
      name: 'the platform touching the bridge',
      folder: 'platform',
      files: { 'y.ts': 'export const y = () => window.__TANVO_IPC__\n' },
      rules: [],
    },
    {
      name: "a feature reaching into another feature's file",
      folder: 'features/catalogue',
      files: { 'x.ts': "import { formatBytes } from '../../library/format'\nexport const x = formatBytes\n" },
      rules: ['import/no-restricted-paths'],
    },
    {
      name: "a feature using another feature's index",
      folder: 'features/content',
      files: { 'x.ts': "import { LOADING_TEXT } from '../../catalogue'\nexport const x = LOADING_TEXT\n" },
      rules: [],
    },
    {
      name: "a feature reading the shell's leaf state",
      folder: 'features/catalogue',
      files: { 'x.ts': "import { navigate } from '../../shell/stores'\nexport const x = navigate\n" },
      rules: [],
    },
    {
      name: "a feature reaching past the leaf state's index",
      folder: 'features/catalogue',
      files: { 'x.ts': "import { navigate } from '../../shell/stores/navigation'\nexport const x = navigate\n" },
      rules: ['import/no-restricted-paths'],
    },
    {
      name: 'a leaf state module importing a feature',
      folder: 'features/shell/stores',
      files: { 'x.ts': "import { LOADING_TEXT } from '../../../catalogue'\nexport const x = LOADING_TEXT\n" },
      rules: ['import/no-restricted-paths'],
    },
    {
      name: 'start-up importing a feature other than the shell',
      folder: 'app',
      files: { 'x.ts': "import { LibraryPage } from '../../features/library'\nexport const x = LibraryPage\n" },
      rules: ['import/no-restricted-paths'],
    },
    {
      name: 'a control importing the platform',
      folder: 'components',
      files: { 'z.ts': "import { invoke } from '../../platform'\nexport const z = invoke\n" },
      rules: [],
    },
  ]

  let results: Map<string, string[]>
  beforeAll(async () => {
    const files = cases.map((c, i) => place(fixtureDir(c.folder, i), c.files))
    const linted = await eslint.lintFiles(files.flat())
    results = new Map(linted.map((r) => [r.filePath, r.messages.map((m) => m.ruleId ?? m.message)]))
  }, 60_000)

  it.each(cases.map((c, i) => [c.name, i, c] as const))('%s', (_name, i, c) => {
    const dir = fixtureDir(c.folder, i)
    const found = [...new Set(Object.keys(c.files).flatMap((f) => results.get(path.join(dir, f)) ?? []))]
    expect(found.sort()).toEqual([...c.rules].sort())
  })
})
