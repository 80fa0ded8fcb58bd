// Reads the launcher's own configuration (config/app.json, the development defaults of cmake/Settings.cmake and the
// version in cmake/Version.cmake), so the test server sends the same policy and the test bridge refuses the same
// commands as the launcher.
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import path from 'node:path'

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..')
export const FRONTEND_ROOT = path.join(REPO_ROOT, 'frontend')
export const DIST_DIR = path.join(FRONTEND_ROOT, 'dist')

interface AppJson {
  csp: string[][]
  capability: Record<string, string[]>
}

const appJson = JSON.parse(readFileSync(path.join(REPO_ROOT, 'config/app.json'), 'utf8')) as AppJson
const settingsCmake = readFileSync(path.join(REPO_ROOT, 'cmake/Settings.cmake'), 'utf8')

/** The development value of a build setting, e.g. setting('TANVO_WEB_ORIGIN'). */
export function setting(name: string): string {
  const m = settingsCmake.match(new RegExp(`"${name}\\|(.*)\\|[^|"]*"`))
  if (!m) throw new Error(`cmake/Settings.cmake has no development value for ${name}`)
  return m[1]!
}

/** The launcher's version, from the one file that holds it. */
export const VERSION = (() => {
  const versionCmake = readFileSync(path.join(REPO_ROOT, 'cmake/Version.cmake'), 'utf8')
  const m = versionCmake.match(/set\(TANVO_VERSION "([^"]+)"\)/)
  if (!m) throw new Error('cmake/Version.cmake has no TANVO_VERSION')
  return m[1]!
})()

/** The content security policy exactly as the launcher attaches it to HTML documents (without its own hash). */
export function contentSecurityPolicy(): string {
  const values: Record<string, string> = {
    web_origin: setting('TANVO_WEB_ORIGIN'),
    maker_domain: setting('TANVO_MAKER_DOMAIN'),
    media_host: setting('TANVO_MEDIA_HOST'),
    backend_domain: setting('TANVO_BACKEND_DOMAIN'),
    backend_url: setting('TANVO_BACKEND_URL'),
  }
  return appJson.csp
    .map((words) => words.join(' '))
    .join('; ')
    .replace(/\{(\w+)\}/g, (all, key: string) => values[key] ?? all)
}

/** Every "plugin:<name>|<cmd>" that window "main" may call. */
export const CAPABILITY: ReadonlySet<string> = new Set(
  Object.entries(appJson.capability).flatMap(([plugin, cmds]) => cmds.map((c) => `plugin:${plugin}|${c}`)),
)
