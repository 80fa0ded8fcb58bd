// The real launcher under Xvfb and a private session bus, driven through WebKitWebDriver (W3C WebDriver over HTTP).
import { spawn, type ChildProcess } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { setting } from '../rig/appConfig'
import type { DevstackAccount } from '../rig/devstackAccount'

async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port
      s.close(() => resolve(port))
    })
  })
}

async function startXvfb(): Promise<{ proc: ChildProcess; display: string }> {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  })
  const display = await new Promise<string>((resolve, reject) => {
    let text = ''
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 10_000)
    ;(proc.stdio[3] as NodeJS.ReadableStream).on('data', (d: Buffer) => {
      text += d.toString()
      if (text.includes('\n')) {
        clearTimeout(timer)
        resolve(':' + text.trim())
      }
    })
    proc.once('exit', () => reject(new Error('Xvfb exited')))
  })
  return { proc, display }
}

export interface LauncherSession {
  /** Runs `body` (a function body) in the page and returns its result. */
  execute<T>(body: string, args?: unknown[]): Promise<T>
  /** Runs `body` with a callback `done` as its last argument. */
  executeAsync<T>(body: string, args?: unknown[]): Promise<T>
  close(): Promise<void>
}

export interface LauncherFolders {
  home: string
  /** The launcher's data folder (store files) for `identifier`. */
  data: (identifier: string) => string
}

/** Stores `account`'s session and paired device in the launcher's data folder, as a signed-in start finds them; returns the folder. */
export function storeSignedIn(folders: LauncherFolders, account: DevstackAccount): string {
  const data = folders.data(setting('TANVO_APP_IDENTIFIER'))
  mkdirSync(data, { recursive: true, mode: 0o700 })
  writeFileSync(path.join(data, 'auth.json'), JSON.stringify({ session: JSON.stringify(account.session) }), { mode: 0o600 })
  writeFileSync(path.join(data, 'device.json'), JSON.stringify({ device_token: account.deviceToken }), { mode: 0o600 })
  return data
}

/** `prepare` fills the launcher's folders before it starts (a stored session, settings). */
export async function startLauncher(binary: string, prepare?: (folders: LauncherFolders) => void): Promise<LauncherSession> {
  const home = mkdtempSync(path.join(tmpdir(), 'tanvo-launcher-home-'))
  const xdg: Record<string, string> = {}
  for (const [k, d] of [
    ['XDG_CONFIG_HOME', '.config'],
    ['XDG_DATA_HOME', '.local/share'],
    ['XDG_CACHE_HOME', '.cache'],
    ['XDG_STATE_HOME', '.local/state'],
    ['XDG_RUNTIME_DIR', 'run'],
  ] as const) {
    xdg[k] = path.join(home, d)
    mkdirSync(xdg[k], { recursive: true, mode: 0o700 })
  }
  prepare?.({ home, data: (identifier) => path.join(xdg.XDG_DATA_HOME!, identifier) })
  const xvfb = await startXvfb()
  const port = await freePort()
  const env: NodeJS.ProcessEnv = { ...process.env, HOME: home, ...xdg, DISPLAY: xvfb.display }
  delete env.DBUS_SESSION_BUS_ADDRESS
  const driver = spawn('dbus-run-session', ['--', 'WebKitWebDriver', `--port=${port}`], {
    env,
    stdio: ['ignore', 'ignore', 'inherit'],
    detached: true,
  })
  const base = `http://127.0.0.1:${port}`
  const request = async (method: string, p: string, body?: unknown) => {
    const res = await fetch(base + p, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    const json = (await res.json()) as { value: unknown }
    if (!res.ok) throw new Error(`webdriver ${method} ${p}: ${JSON.stringify(json.value)}`)
    return json.value
  }
  const stop = async () => {
    try {
      if (driver.pid) process.kill(-driver.pid, 'SIGTERM')
    } catch {
      /* already gone */
    }
    xvfb.proc.kill('SIGTERM')
    rmSync(home, { recursive: true, force: true })
  }
  try {
    const deadline = Date.now() + 10_000
    for (;;) {
      try {
        await request('GET', '/status')
        break
      } catch (e) {
        if (Date.now() > deadline) throw e
        await new Promise((r) => setTimeout(r, 100))
      }
    }
    const session = (await request('POST', '/session', {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } },
      },
    })) as { sessionId: string }
    const sid = session.sessionId
    return {
      execute: async <T>(body: string, args: unknown[] = []) =>
        (await request('POST', `/session/${sid}/execute/sync`, { script: body, args })) as T,
      executeAsync: async <T>(body: string, args: unknown[] = []) =>
        (await request('POST', `/session/${sid}/execute/async`, { script: body, args })) as T,
      close: async () => {
        await request('DELETE', `/session/${sid}`).catch(() => {})
        await stop()
      },
    }
  } catch (e) {
    await stop()
    throw e
  }
}

/** Polls `probe` every 200 ms until it gives a value, failing after `ms` with what was awaited. */
export async function until<T>(what: string, probe: () => Promise<T | null | undefined | false>, ms = 20_000): Promise<T> {
  const deadline = Date.now() + ms
  for (;;) {
    const v = await probe()
    if (v) return v
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 200))
  }
}
