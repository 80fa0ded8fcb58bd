// The devstack on the ports a launcher was built with: the launcher accepts build-manifest URLs only under its
// compiled origin. One such devstack at a time (the launcher files run one after another).
import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { REPO_ROOT, setting } from '../rig/appConfig'
import type { Devstack } from '../rig/devstack'

export const buildDir = path.resolve(REPO_ROOT, process.env.BUILD_DIR ?? 'build')

/** A build setting as this launcher was configured (its cache), else the development value. */
export function built(name: string): string {
  try {
    const m = readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8').match(new RegExp(`^${name}:STRING=(.*)$`, 'm'))
    if (m) return m[1]!
  } catch {
    // no cache: the development build's value
  }
  return setting(name)
}
export const WEB_ORIGIN = built('TANVO_WEB_ORIGIN')
export const BACKEND_URL = built('TANVO_BACKEND_URL')

export async function fixedDevstack(): Promise<Devstack & { child: ChildProcess }> {
  const dir = mkdtempSync(path.join(tmpdir(), 'tanvo-devstack-'))
  const portFile = path.join(dir, 'ports.json')
  const port = (url: string) => new URL(url).port
  const args = ['--api-port', port(WEB_ORIGIN), '--backend-port', port(BACKEND_URL), '--port-file', portFile, '--stdin-lifetime']
  const child = spawn(process.execPath, [path.join(REPO_ROOT, 'devstack/server.js'), ...args], { stdio: ['pipe', 'ignore', 'inherit'] })
  const deadline = Date.now() + 10_000
  while (!existsSync(portFile)) {
    if (Date.now() > deadline || child.exitCode !== null) throw new Error(`devstack did not start on the launcher's ports ${args.join(' ')} (are they taken?)`)
    await new Promise((r) => setTimeout(r, 25))
  }
  const ports = JSON.parse(readFileSync(portFile, 'utf8')) as { api: number; backend: number }
  return {
    child,
    api: `http://127.0.0.1:${ports.api}`,
    backend: `http://127.0.0.1:${ports.backend}`,
    control: async () => undefined as never,
    async stop() {
      child.stdin?.end()
      child.kill('SIGTERM')
      await new Promise((r) => (child.exitCode !== null ? r(null) : child.once('exit', r)))
      rmSync(dir, { recursive: true, force: true })
    },
  }
}
