import tseslint from 'typescript-eslint'
import importPlugin from 'eslint-plugin-import'
import reactHooks from 'eslint-plugin-react-hooks'

// Imports flow shared -> features -> app: platform, lib and components never reach into features or app, and a
// feature never reaches into app. Only platform/ touches the launcher's bridge.
//
// Between the features: each is reached from outside only through its index.ts, or through one of the leaf modules
// below. A leaf module holds what several features read (the shell's navigation, parental lock and effects; the
// installs state; the hosted backend's client) and imports no feature, at most another leaf through its index.ts,
// so reading it never closes a loop. The shell puts the page together from the other features; app/ only starts it.
// Paths below are read from this file's folder, not from where ESLint runs (the rule would take the process's).
const HERE = import.meta.dirname

const FEATURES = ['shell', 'account', 'catalogue', 'library', 'content']
const LEAVES = ['shell/stores', 'library/stores', 'account/client']

const featureZones = FEATURES.map((feature) => ({
  target: ['./src/app', './src/testing', './src/*.{ts,tsx}', ...FEATURES.filter((f) => f !== feature).map((f) => `./src/features/${f}`)],
  from: `./src/features/${feature}`,
  except: ['./index.ts', ...LEAVES.filter((l) => l.startsWith(`${feature}/`)).map((l) => `.${l.slice(feature.length)}/index.ts`)],
  message: `Reach the ${feature} feature through its index.ts (or its leaf module's).`,
}))
const leafZones = LEAVES.map((leaf) => ({
  target: `./src/features/${leaf}`,
  from: './src/features',
  except: [`./${leaf}`, ...LEAVES.filter((l) => l !== leaf).map((l) => `./${l}/index.ts`)],
  message: 'A leaf module imports no feature (at most another leaf module).',
}))

export default tseslint.config(
  { ignores: ['dist/**', 'node_modules/**'] },
  ...tseslint.configs.recommended,
  {
    files: ['src/**/*.{ts,tsx}'],
    plugins: { import: importPlugin, 'react-hooks': reactHooks },
    settings: {
      'import/parsers': { '@typescript-eslint/parser': ['.ts', '.tsx'] },
      'import/resolver': { typescript: { project: `${HERE}/tsconfig.json` } },
    },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'warn',
      'import/no-cycle': 'error',
      'import/no-restricted-paths': [
        'error',
        {
          basePath: HERE,
          zones: [
            { target: './src/platform', from: ['./src/components', './src/features', './src/app', './src/lib'] },
            { target: './src/lib', from: ['./src/components', './src/features', './src/app'] },
            { target: './src/components', from: ['./src/features', './src/app'] },
            { target: './src/features', from: './src/app' },
            { target: './src/app', from: './src/features', except: ['./shell/index.ts'], message: 'Start-up mounts the shell, which puts the features together.' },
            ...featureZones,
            ...leafZones,
          ],
        },
      ],
      'no-restricted-syntax': [
        'error',
        {
          selector: "MemberExpression[property.name='__TANVO_IPC__']",
          message: 'Only src/platform talks to the launcher bridge.',
        },
      ],
    },
  },
  {
    files: ['src/platform/**', 'src/testing/**', '**/*.test.{ts,tsx}'],
    rules: { 'no-restricted-syntax': 'off' },
  },
)
