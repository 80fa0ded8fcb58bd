// The devstack (the maker's API and the hosted backend's stand-in) on ports the OS picks. The built page
// addresses the development build's fixed URLs; openApp's `devstack` option routes those to this instance.
import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { REPO_ROOT } from './appConfig'

export interface Devstack {
  api: string
  backend: string
  /** Calls a control endpoint of the backend stand-in, e.g. control('mail', { email }). */
  control<T = unknown>(name: string, body?: unknown): Promise<T>
  stop(): Promise<void>
}

export async function startDevstack(): Promise<Devstack> {
  const dir = mkdtempSync(path.join(tmpdir(), 'tanvo-devstack-'))
  const portFile = path.join(dir, 'ports.json')
  // Its standard input is ours: when the test process goes, the devstack goes with it.
  const child: ChildProcess = spawn(process.execPath, [path.join(REPO_ROOT, 'devstack/server.js'), '--port-file', portFile, '--no-demo', '--stdin-lifetime'], {
    stdio: ['pipe', 'ignore', 'inherit'],
  })
  const deadline = Date.now() + 10_000
  while (!existsSync(portFile)) {
    if (Date.now() > deadline || child.exitCode !== null) throw new Error('devstack did not start')
    await new Promise((r) => setTimeout(r, 25))
  }
  const ports = JSON.parse(readFileSync(portFile, 'utf8')) as { api: number; backend: number }
  const api = `http://127.0.0.1:${ports.api}`
  const backend = `http://127.0.0.1:${ports.backend}`
  // Stopping twice (a test that stops it early, then the suite) waits for the same exit.
  let stopped: Promise<void> | undefined
  return {
    api,
    backend,
    async control<T>(name: string, body: unknown = {}) {
      const res = await fetch(`${backend}/__control/auth/${name}`, { method: 'POST', body: JSON.stringify(body) })
      return (await res.json()) as T
    },
    stop() {
      stopped ??= (async () => {
        const exited = new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r(null) : child.once('exit', r)))
        child.stdin?.end()
        child.kill('SIGTERM')
        await exited
        rmSync(dir, { recursive: true, force: true })
      })()
      return stopped
    },
  }
}
