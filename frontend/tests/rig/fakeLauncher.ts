// A stand-in for the launcher behind window.__TANVO_IPC__, for unit tests (in-process bridge) and for Chromium
// (injected before the page's own scripts). It refuses exactly what the launcher refuses: plugin commands outside
// the capability of config/app.json, bare names outside the 15 launcher commands, opener URLs outside the scope.
// Store files live on real disk, SQL runs on real SQLite; the 15 commands answer from a per-test script.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import Database from 'better-sqlite3'
import type { Page } from 'playwright-core'
// The frontend's own list of the launcher's commands: the fake answers exactly what the page may call by name.
import { LAUNCHER_COMMANDS, type LauncherCommand } from '../../src/platform/commands'
import { CAPABILITY, setting, VERSION } from './appConfig'

type Args = Record<string, unknown>
/** A scripted answer: a value, or a function of the arguments. Throw a string (or use `fail`) to reject. */
export type Answer = unknown | ((args: Args) => unknown)

export interface CallRecord {
  cmd: string
  args: Args
  ok: boolean
  result?: unknown
  error?: string
}

const FAIL = Symbol('fail')
/** An answer that rejects the call with `text`. */
export function fail(text: string): { [FAIL]: string } {
  return { [FAIL]: text }
}

export const notAllowed = (cmd: string) => `${cmd} not allowed by the capability of window main`
export const notFound = (cmd: string) => `Command ${cmd} not found`

const OPENER_SCOPE = [/^mailto:/, /^tel:/, /^http:\/\//, /^https:\/\//]

interface OpenStore {
  file: string
  data: Record<string, unknown>
  compact: boolean
}

export interface FakeLauncherOptions {
  /** Folder for the launcher's data and config folders; a new temporary one when absent. */
  root?: string
  script?: Partial<Record<LauncherCommand | `plugin:${string}`, Answer>>
}

export class FakeLauncher {
  readonly root: string
  readonly dataDir: string
  readonly configDir: string
  readonly calls: CallRecord[] = []
  /** Window state, changed by the window commands. */
  readonly window = { maximized: false, visible: true, minimized: false, dragging: 0 }
  readonly opened: string[] = []
  readonly logs: Array<{ level: number; message: string }> = []
  autostart = false

  private readonly ownsRoot: boolean
  private readonly script = new Map<string, Answer>()
  private readonly stores = new Map<number, OpenStore>()
  private readonly dbs = new Map<string, Database.Database>()
  private nextRid = 1
  private readonly localListeners = new Map<string, Set<(payload: unknown) => void>>()
  private readonly pages = new Set<Page>()
  private readonly pageListens = new Map<Page, Map<string, number>>()

  constructor(options: FakeLauncherOptions = {}) {
    this.ownsRoot = !options.root
    this.root = options.root ?? mkdtempSync(path.join(tmpdir(), 'tanvo-fake-launcher-'))
    this.dataDir = path.join(this.root, 'data')
    this.configDir = path.join(this.root, 'config')
    mkdirSync(this.dataDir, { recursive: true, mode: 0o700 })
    chmodSync(this.dataDir, 0o700)
    mkdirSync(this.configDir, { recursive: true })
    this.script.set('age_bracket', '18-plus')
    this.script.set('list_running', [])
    this.script.set('list_manifests', [])
    this.script.set('set_tray_user', null)
    this.script.set('set_tray_running', null)
    this.script.set('package_update_mode', false)
    this.script.set('default_install_root', path.join(this.root, 'local', 'tools'))
    for (const [cmd, answer] of Object.entries(options.script ?? {})) this.script.set(cmd, answer)
    // The shell opens its two protected stores (compact JSON) before the frontend runs, and saves them once.
    for (const name of ['auth.json', 'device.json']) {
      const rid = this.openStore(name, true)
      this.writeStore(this.stores.get(rid)!)
    }
  }

  /** The stored session's access token and the device token, as the page saved them in the store files. */
  storedTokens(): { accessToken: string; deviceToken: string } {
    const read = (name: string) => JSON.parse(readFileSync(path.join(this.dataDir, name), 'utf8')) as Record<string, unknown>
    const session = JSON.parse(String(read('auth.json').session)) as { access_token: string }
    return { accessToken: session.access_token, deviceToken: String(read('device.json').device_token) }
  }

  /** Sets the answer of a launcher command (or overrides a plugin command's stand-in). */
  answer(cmd: LauncherCommand | `plugin:${string}`, answer: Answer): this {
    this.script.set(cmd, answer)
    return this
  }

  /**
   * An install that runs until it is cancelled: `install_build` answers only once `cancel_download` is called, and
   * then fails with "cancelled", as the launcher's does. Resolves when `install_build` has been asked (that comes
   * after round trips to the devstack, so it is awaited, not polled).
   */
  installUntilCancelled(): Promise<void> {
    let cancel: (reason: unknown) => void = () => {}
    return new Promise<void>((asked) => {
      this.answer('install_build', () => {
        asked()
        return new Promise((_resolve, reject) => (cancel = reject))
      })
      this.answer('cancel_download', () => {
        cancel('cancelled')
        return null
      })
    })
  }

  callsOf(cmd: string): CallRecord[] {
    return this.calls.filter((c) => c.cmd === cmd)
  }

  /** What window.__TANVO_IPC__.invoke does: resolves with the result, rejects with the error text (a string). */
  async invoke(cmd: string, args: Args = {}): Promise<unknown> {
    const record: CallRecord = { cmd, args: structuredClone(args), ok: false }
    this.calls.push(record)
    try {
      const result = (await this.dispatch(cmd, args)) ?? null
      record.ok = true
      record.result = result
      return result
    } catch (e) {
      const text = typeof e === 'string' ? e : e instanceof Error ? e.message : String(e)
      record.error = text
      throw text
    }
  }

  /** An in-process bridge for unit tests: `window.__TANVO_IPC__ = fake.bridge()`. */
  bridge() {
    return {
      invoke: (cmd: string, args?: Args) => this.invoke(cmd, args ?? {}),
      listen: async (event: string, handler: (payload: unknown) => void) => {
        let set = this.localListeners.get(event)
        if (!set) this.localListeners.set(event, (set = new Set()))
        const h = (p: unknown) => handler(p)
        set.add(h)
        return () => void set.delete(h)
      },
    }
  }

  /** Injects the bridge into `page` before any of its scripts run (call before page.goto). */
  async attach(page: Page): Promise<void> {
    this.pages.add(page)
    this.pageListens.set(page, new Map())
    page.on('close', () => {
      this.pages.delete(page)
      this.pageListens.delete(page)
    })
    // A new document starts without listeners.
    page.on('framenavigated', (frame) => {
      if (frame === page.mainFrame()) this.pageListens.set(page, new Map())
    })
    await page.exposeBinding('__tanvoFakeCall', async (_source, cmd: string, args: Args) => {
      try {
        return { ok: true, value: await this.invoke(cmd, args ?? {}) }
      } catch (e) {
        return { ok: false, error: String(e) }
      }
    })
    await page.exposeBinding('__tanvoFakeListen', (_source, event: string, delta: number) => {
      const counts = this.pageListens.get(page)
      counts?.set(event, (counts.get(event) ?? 0) + delta)
    })
    await page.addInitScript(() => {
      type Entry = { handler: (payload: unknown) => void }
      const w = window as unknown as Record<string, unknown>
      const call = (...a: unknown[]) => (w.__tanvoFakeCall as (...a: unknown[]) => Promise<{ ok: boolean; value?: unknown; error?: string }>)(...a)
      const tell = (event: string, delta: number) => (w.__tanvoFakeListen as (e: string, d: number) => Promise<void>)(event, delta)
      const listeners = new Map<string, Set<Entry>>()
      Object.defineProperty(window, '__TANVO_IPC__', {
        value: Object.freeze({
          invoke: (cmd: string, args?: Record<string, unknown>) =>
            call(cmd, args ?? {}).then((r) => (r.ok ? r.value : Promise.reject(r.error))),
          listen: (event: string, handler: (payload: unknown) => void) => {
            let set = listeners.get(event)
            if (!set) listeners.set(event, (set = new Set()))
            const entry: Entry = { handler }
            set.add(entry)
            return tell(event, 1).then(() => () => {
              if (set.delete(entry)) void tell(event, -1)
            })
          },
        }),
      })
      Object.defineProperty(window, '__tanvoFakeDispatch', {
        value: (event: string, payload: unknown) => {
          for (const entry of [...(listeners.get(event) ?? [])]) {
            // One failing handler must not keep the event from the others, as in the launcher's bridge.
            try {
              entry.handler(payload)
            } catch (e) {
              console.error(e)
            }
          }
        },
      })
    })
  }

  /** Number of listeners the attached pages hold for `event`. */
  listenerCount(event: string): number {
    let n = this.localListeners.get(event)?.size ?? 0
    for (const counts of this.pageListens.values()) n += counts.get(event) ?? 0
    return n
  }

  /** Emits a backend event to every listener (in-process and in attached pages). */
  async emit(event: string, payload: unknown): Promise<void> {
    for (const h of [...(this.localListeners.get(event) ?? [])]) h(payload)
    for (const page of this.pages) {
      await page.evaluate(
        ([e, p]) => (window as unknown as { __tanvoFakeDispatch: (e: string, p: unknown) => void }).__tanvoFakeDispatch(e, p),
        [event, payload] as const,
      )
    }
  }

  /** Closes the databases and removes the temporary folder (when this fake made it). */
  close(): void {
    for (const db of this.dbs.values()) db.close()
    this.dbs.clear()
    if (this.ownsRoot) rmSync(this.root, { recursive: true, force: true })
  }

  private async dispatch(cmd: string, args: Args): Promise<unknown> {
    if (cmd.startsWith('plugin:')) {
      if (!CAPABILITY.has(cmd)) throw notAllowed(cmd)
    } else if (!(LAUNCHER_COMMANDS as readonly string[]).includes(cmd)) {
      throw notFound(cmd)
    }
    if (this.script.has(cmd)) {
      const answer = this.script.get(cmd)
      const value = typeof answer === 'function' ? await (answer as (a: Args) => unknown)(args) : answer
      if (value && typeof value === 'object' && FAIL in value) throw (value as { [FAIL]: string })[FAIL]
      return structuredClone(value)
    }
    if (!cmd.startsWith('plugin:')) throw `fake launcher: no answer scripted for ${cmd}`
    return this.plugin(cmd.slice('plugin:'.length), args)
  }

  private plugin(name: string, args: Args): unknown {
    const cmd = name.slice(name.indexOf('|') + 1)
    const text = (key: string) => textArg(args, cmd, key)
    // The calling window is "main"; another label names a window that does not exist.
    const label = (kind = 'window') => {
      if (typeof args.label === 'string' && args.label !== 'main') throw `${kind} ${args.label} not found`
    }
    switch (name) {
      case 'store|load':
        return this.openStore(text('path'), false)
      case 'store|get_store': {
        const file = this.storePath(text('path'))
        for (const [rid, s] of this.stores) if (s.file === file) return rid
        return null
      }
      case 'store|get': {
        const s = this.store(cmd, args)
        const key = text('key')
        return Object.hasOwn(s.data, key) ? [s.data[key], true] : [null, false]
      }
      case 'store|set':
        this.store(cmd, args).data[text('key')] = structuredClone(args.value ?? null)
        return null
      case 'store|delete': {
        const s = this.store(cmd, args)
        const key = text('key')
        const had = Object.hasOwn(s.data, key)
        delete s.data[key]
        return had
      }
      case 'store|has':
        return Object.hasOwn(this.store(cmd, args).data, text('key'))
      case 'store|keys':
        return Object.keys(this.store(cmd, args).data)
      case 'store|values':
        return Object.values(this.store(cmd, args).data)
      case 'store|entries':
        return Object.entries(this.store(cmd, args).data)
      case 'store|length':
        return Object.keys(this.store(cmd, args).data).length
      case 'store|clear':
      case 'store|reset':
        this.store(cmd, args).data = {}
        return null
      case 'store|reload': {
        const s = this.store(cmd, args)
        s.data = readStoreFile(s.file)
        return null
      }
      case 'store|save':
        this.writeStore(this.store(cmd, args))
        return null

      case 'sql|load': {
        const db = text('db')
        if (!db.startsWith('sqlite:')) throw `database ${db} is not supported: use sqlite:NAME`
        const name = db.slice('sqlite:'.length)
        if (!name) throw `database ${db} names no file`
        if (path.isAbsolute(name)) throw `database ${db} must name a file in the app config folder`
        if (name.split(/[/\\]/).includes('..')) throw `database ${db} must not contain ..`
        if (!this.dbs.has(db)) this.dbs.set(db, new Database(path.join(this.configDir, name)))
        return db
      }
      case 'sql|execute':
        return this.sql(cmd, args, false)
      case 'sql|select':
        return this.sql(cmd, args, true)
      case 'sql|close': {
        const db = this.dbs.get(text('db'))
        db?.close()
        return this.dbs.delete(text('db'))
      }

      case 'app|version':
        return VERSION
      case 'app|name':
        return 'Tanvo Launcher'
      case 'app|identifier':
        return setting('TANVO_APP_IDENTIFIER')
      case 'app|bundle_type':
        return null

      case 'deep-link|get_current':
        return null
      case 'updater|check':
        return null
      case 'autostart|is_enabled':
        return this.autostart
      case 'autostart|enable':
        this.autostart = true
        return null
      case 'autostart|disable':
        this.autostart = false
        return null
      case 'log|log':
        this.logs.push({ level: Number(args.level), message: text('message') })
        return null
      case 'dialog|open':
        return null
      case 'opener|open_url': {
        const url = text('url')
        if (!OPENER_SCOPE.some((re) => re.test(url))) throw `open_url: ${url} is not allowed`
        this.opened.push(url)
        return null
      }
      case 'process|exit':
      case 'process|restart':
        // The launcher ends here; the call never answers.
        return new Promise(() => {})

      case 'window|minimize':
        label()
        this.window.minimized = true
        return null
      case 'window|toggle_maximize':
      case 'window|internal_toggle_maximize':
        label()
        this.window.maximized = !this.window.maximized
        return null
      case 'window|close':
        label()
        this.window.visible = false
        return null
      case 'window|is_maximized':
        label()
        return this.window.maximized
      case 'window|is_visible':
        label()
        return this.window.visible
      case 'window|start_dragging':
        label()
        this.window.dragging++
        return null
      case 'webview|clear_all_browsing_data':
        label('webview')
        return null
    }
    throw `fake launcher: plugin:${name} has no stand-in; script an answer`
  }

  private storePath(name: string): string {
    // Relative to the app data folder, as the store plugin resolves it.
    if (!name) throw 'store path is empty'
    if (path.isAbsolute(name)) throw `store path ${name} must be relative to the app data folder`
    if (name.split(/[/\\]/).includes('..')) throw `store path ${name} must not contain ..`
    return path.normalize(path.join(this.dataDir, name))
  }

  private openStore(name: string, compact: boolean): number {
    const file = this.storePath(name)
    for (const [rid, s] of this.stores) if (s.file === file) return rid
    const rid = this.nextRid++
    this.stores.set(rid, { file, data: readStoreFile(file), compact })
    return rid
  }

  private store(cmd: string, args: Args): OpenStore {
    const rid = args.rid
    if (typeof rid !== 'number' || !Number.isInteger(rid) || rid < 0) throw `${cmd}: rid must be a resource number`
    const s = this.stores.get(rid)
    if (!s) throw `${cmd}: store ${rid} is not open`
    return s
  }

  private writeStore(s: OpenStore): void {
    const body = s.compact ? JSON.stringify(s.data) : JSON.stringify(s.data, null, 2)
    mkdirSync(path.dirname(s.file), { recursive: true })
    writeFileSync(s.file, body, { mode: 0o600 })
    chmodSync(s.file, 0o600)
  }

  // One or more statements; $1, $2, … bind values[0], values[1], … by number, as the SQL plugin does.
  private sql(cmd: string, args: Args, rows: boolean): unknown {
    const name = textArg(args, cmd, 'db')
    const query = textArg(args, cmd, 'query')
    const values = args.values ?? []
    if (!Array.isArray(values)) throw 'values must be a list'
    const db = this.dbs.get(name)
    if (!db) throw `database ${name} is not loaded`
    const before = db.prepare('SELECT total_changes() AS n').get() as { n: number }
    const out: unknown[] = []
    let rest = query
    try {
      while (rest.trim()) {
        const end = statementEnd(rest)
        const text = rest.slice(0, end)
        rest = rest.slice(end)
        if (!text.replace(/;/g, '').trim()) continue
        const st = db.prepare(text)
        const bound = bindings(text, values)
        if (st.reader) out.push(...(st.all(...bound) as unknown[]))
        else st.run(...bound)
      }
    } catch (e) {
      throw e instanceof Error ? e.message : String(e)
    }
    if (rows) return out
    const after = db.prepare('SELECT total_changes() AS n').get() as { n: number }
    const last = db.prepare('SELECT last_insert_rowid() AS id').get() as { id: number }
    return [after.n - before.n, last.id]
  }
}

// The end of the first statement: after the first semicolon outside quotes, or the end of the text.
function statementEnd(sql: string): number {
  let quote: string | null = null
  for (let i = 0; i < sql.length; i++) {
    const c = sql[i]
    if (quote) {
      if (c === quote) quote = null
    } else if (c === "'" || c === '"') quote = c
    else if (c === ';') return i + 1
  }
  return sql.length
}

function textArg(args: Args, cmd: string, key: string): string {
  const v = args[key]
  if (typeof v !== 'string') throw `${cmd}: ${key} must be a text`
  return v
}

function readStoreFile(file: string): Record<string, unknown> {
  if (!existsSync(file)) return {}
  const v: unknown = JSON.parse(readFileSync(file, 'utf8') || '{}')
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {}
}

// $1, $2, … are SQLite named parameters: bind each by its number. Lists and objects are stored as JSON text.
function bindings(statement: string, values: unknown[]): [Record<string, unknown>] | [] {
  const used = [...new Set([...statement.matchAll(/\$(\d+)/g)].map((m) => Number(m[1])))]
  if (used.length === 0) return []
  const out: Record<string, unknown> = {}
  for (const n of used) {
    if (n < 1 || n > values.length) throw `parameter $${n} has no value (${values.length} given)`
    const v = values[n - 1]
    out[String(n)] = typeof v === 'boolean' ? (v ? 1 : 0) : v !== null && typeof v === 'object' ? JSON.stringify(v) : v
  }
  return [out]
}
