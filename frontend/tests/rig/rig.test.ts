// @vitest-environment node
// The test rigs themselves: they must refuse exactly what the launcher refuses, or screen tests prove nothing.
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync, mkdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { CAPABILITY, contentSecurityPolicy } from './appConfig'
import { fixedAddressRules } from './browser'
import { LAUNCHER_COMMANDS } from '../../src/platform/commands'
import { FakeLauncher, notAllowed, notFound } from './fakeLauncher'
import { startStaticServer, type StaticServer } from './server'

const fakes: FakeLauncher[] = []
const make = (...a: ConstructorParameters<typeof FakeLauncher>) => {
  const f = new FakeLauncher(...a)
  fakes.push(f)
  return f
}
afterEach(() => {
  for (const f of fakes.splice(0)) f.close()
})

const outcome = (p: Promise<unknown>) =>
  p.then(
    (value) => ({ ok: true as const, value }),
    (error: unknown) => ({ ok: false as const, error }),
  )

describe('capability', () => {
  it('holds the 134 commands of config/app.json', () => {
    expect(CAPABILITY.size).toBe(134)
  })

  it('lets every capability command past the check', async () => {
    const fake = make()
    for (const cmd of CAPABILITY) {
      if (cmd === 'plugin:process|exit' || cmd === 'plugin:process|restart') continue // never answer
      const r = await outcome(fake.invoke(cmd, {}))
      if (!r.ok) expect(r.error, cmd).not.toBe(notAllowed(cmd))
    }
  })

  const refused = [
    'plugin:window|set_size',
    'plugin:window|set_title',
    'plugin:window|set_fullscreen',
    'plugin:window|create',
    'plugin:webview|set_webview_size',
    'plugin:fs|read_file',
    'plugin:shell|execute',
    'plugin:shell|open',
    'plugin:http|fetch',
    'plugin:store|Get',
    'plugin:sql|execute ',
    'plugin:opener|open_path',
    'plugin:updater|',
    'plugin:|get',
  ]
  it.each(refused)('refuses %j with the capability text and records the call', async (cmd) => {
    const fake = make()
    expect(await outcome(fake.invoke(cmd, {}))).toEqual({ ok: false, error: notAllowed(cmd) })
    expect(fake.calls).toEqual([{ cmd, args: {}, ok: false, error: notAllowed(cmd) }])
  })

  it.each(['Launch_tool', 'launch-tool', 'LAUNCH_TOOL', 'launch_tool ', 'open_devtools', ''])(
    'refuses the unknown bare command %j',
    async (cmd) => {
      expect(await outcome(make().invoke(cmd, {}))).toEqual({ ok: false, error: notFound(cmd) })
    },
  )

  it('answers the 15 launcher commands from the script, and only scripted ones', async () => {
    const fake = make({ script: { launch_tool: (a: Record<string, unknown>) => (a.toolSlug === 'ok' ? 4242 : undefined) } })
    expect(LAUNCHER_COMMANDS).toHaveLength(15)
    expect(await fake.invoke('launch_tool', { toolId: 't', toolSlug: 'ok' })).toBe(4242)
    expect(await fake.invoke('age_bracket')).toBe('18-plus')
    expect(await outcome(fake.invoke('install_build', {}))).toEqual({
      ok: false,
      error: 'fake launcher: no answer scripted for install_build',
    })
  })
})

describe('window state', () => {
  it('follows the window commands of window main and refuses other labels', async () => {
    const fake = make()
    await fake.invoke('plugin:window|toggle_maximize', { label: 'main' })
    expect(await fake.invoke('plugin:window|is_maximized', { label: 'main' })).toBe(true)
    await fake.invoke('plugin:window|internal_toggle_maximize', {})
    expect(await fake.invoke('plugin:window|is_maximized', {})).toBe(false)
    await fake.invoke('plugin:window|close', { label: 'main' })
    expect(await fake.invoke('plugin:window|is_visible', { label: 'main' })).toBe(false)
    expect(await outcome(fake.invoke('plugin:window|minimize', { label: 'other' }))).toEqual({ ok: false, error: 'window other not found' })
    expect(await outcome(fake.invoke('plugin:webview|clear_all_browsing_data', { label: 'x' }))).toEqual({ ok: false, error: 'webview x not found' })
  })
})

describe('opener scope', () => {
  it.each([
    ['https://tanvo.test/checkout', true],
    ['http://127.0.0.1:47880/x', true],
    ['mailto:help@tanvo.test', true],
    ['tel:+491234', true],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['tanvo://cart', false],
    ['HTTPS://x', false],
    ['ftp://x', false],
    ['https:relative', false],
  ])('%s → %s', async (url, allowed) => {
    const fake = make()
    const r = await outcome(fake.invoke('plugin:opener|open_url', { url }))
    expect(r.ok).toBe(allowed)
    expect(fake.opened).toEqual(allowed ? [url] : [])
  })
})

describe('store files on disk', () => {
  it('keeps the data folder 0700 and store files 0600; protected stores compact, settings pretty', async () => {
    const fake = make()
    expect(statSync(fake.dataDir).mode & 0o777).toBe(0o700)
    const auth = (await fake.invoke('plugin:store|load', { path: 'auth.json' })) as number
    await fake.invoke('plugin:store|set', { rid: auth, key: 'session', value: { a: 1 } })
    await fake.invoke('plugin:store|save', { rid: auth })
    const settings = (await fake.invoke('plugin:store|load', { path: 'settings.json' })) as number
    await fake.invoke('plugin:store|set', { rid: settings, key: 'k', value: 1 })
    await fake.invoke('plugin:store|save', { rid: settings })
    expect(readFileSync(path.join(fake.dataDir, 'auth.json'), 'utf8')).toBe('{"session":{"a":1}}')
    expect(readFileSync(path.join(fake.dataDir, 'settings.json'), 'utf8')).toBe('{\n  "k": 1\n}')
    for (const f of ['auth.json', 'device.json', 'settings.json']) {
      expect(statSync(path.join(fake.dataDir, f)).mode & 0o777, f).toBe(0o600)
    }
  })

  it('a later launcher on the same folder reads what was saved; unsaved changes are lost', async () => {
    const root = mkdtempSync(path.join(tmpdir(), 'tanvo-rig-'))
    try {
      const first = make({ root })
      const rid = await first.invoke('plugin:store|load', { path: 'settings.json' })
      await first.invoke('plugin:store|set', { rid, key: 'saved', value: true })
      await first.invoke('plugin:store|save', { rid })
      await first.invoke('plugin:store|set', { rid, key: 'unsaved', value: true })
      const second = make({ root })
      const rid2 = await second.invoke('plugin:store|load', { path: 'settings.json' })
      expect(await second.invoke('plugin:store|entries', { rid: rid2 })).toEqual([['saved', true]])
    } finally {
      rmSync(root, { recursive: true, force: true })
    }
  })

  it('reload reads the file again', async () => {
    const fake = make()
    const rid = await fake.invoke('plugin:store|load', { path: 'settings.json' })
    writeFileSync(path.join(fake.dataDir, 'settings.json'), '{"x": 2}')
    await fake.invoke('plugin:store|reload', { rid })
    expect(await fake.invoke('plugin:store|get', { rid, key: 'x' })).toEqual([2, true])
  })

  it.each([
    ['../escape.json', 'store path ../escape.json must not contain ..'],
    ['a/../../x.json', 'store path a/../../x.json must not contain ..'],
    ['..', 'store path .. must not contain ..'],
    ['/etc/passwd', 'store path /etc/passwd must be relative to the app data folder'],
    ['', 'store path is empty'],
  ])('refuses the store path %j', async (p, text) => {
    expect(await outcome(make().invoke('plugin:store|load', { path: p }))).toEqual({ ok: false, error: text })
  })

  it('keeps a store in a subfolder of the data folder', async () => {
    const fake = make()
    const rid = await fake.invoke('plugin:store|load', { path: 'sub/x.json' })
    await fake.invoke('plugin:store|save', { rid })
    expect(readFileSync(path.join(fake.dataDir, 'sub', 'x.json'), 'utf8')).toBe('{}')
  })

  it.each([
    [{ rid: 999, key: 'a' }, 'get: store 999 is not open'],
    [{ key: 'a' }, 'get: rid must be a resource number'],
    [{ rid: '1', key: 'a' }, 'get: rid must be a resource number'],
    [{ rid: 1 }, 'get: key must be a text'],
  ])('refuses get with %j', async (args, text) => {
    expect(await outcome(make().invoke('plugin:store|get', args))).toEqual({ ok: false, error: text })
  })
})

describe('SQLite', () => {
  it('binds reversed and repeated placeholders by number and keeps the file in the config folder', async () => {
    const fake = make()
    const db = await fake.invoke('plugin:sql|load', { db: 'sqlite:launcher.db' })
    await fake.invoke('plugin:sql|execute', { db, query: 'CREATE TABLE t (a, b, c)', values: [] })
    await fake.invoke('plugin:sql|execute', { db, query: 'INSERT INTO t VALUES ($2, $1, $2)', values: ['one', 'two'] })
    await fake.invoke('plugin:sql|execute', { db, query: 'INSERT INTO t VALUES ($1, $1, $2)', values: [true, null] })
    expect(await fake.invoke('plugin:sql|select', { db, query: 'SELECT * FROM t', values: [] })).toEqual([
      { a: 'two', b: 'one', c: 'two' },
      { a: 1, b: 1, c: null },
    ])
    expect(statSync(path.join(fake.configDir, 'launcher.db')).isFile()).toBe(true)
  })

  it.each([
    ['mysql:x', 'database mysql:x is not supported: use sqlite:NAME'],
    ['sqlite:', 'database sqlite: names no file'],
    ['sqlite:/tmp/x.db', 'database sqlite:/tmp/x.db must name a file in the app config folder'],
    ['sqlite:../x.db', 'database sqlite:../x.db must not contain ..'],
  ])('refuses the connection %s', async (db, text) => {
    expect(await outcome(make().invoke('plugin:sql|load', { db }))).toEqual({ ok: false, error: text })
  })

  it('refuses a database that was not loaded', async () => {
    const r = await outcome(make().invoke('plugin:sql|select', { db: 'sqlite:other.db', query: 'SELECT 1', values: [] }))
    expect(r).toEqual({ ok: false, error: 'database sqlite:other.db is not loaded' })
  })

  it('runs several statements, stores lists as JSON text and counts the changes of all', async () => {
    const fake = make()
    const db = await fake.invoke('plugin:sql|load', { db: 'sqlite:launcher.db' })
    await fake.invoke('plugin:sql|execute', { db, query: 'CREATE TABLE c (k TEXT PRIMARY KEY, v TEXT); CREATE TABLE d (x);' })
    const r = await fake.invoke('plugin:sql|execute', {
      db,
      query: "INSERT INTO c VALUES ('a;b', $1); INSERT INTO c VALUES ('z', $2)",
      values: [['x', 1], { y: true }],
    })
    expect(r).toEqual([2, 2])
    expect(await fake.invoke('plugin:sql|select', { db, query: 'SELECT v FROM c ORDER BY k' })).toEqual([
      { v: '["x",1]' },
      { v: '{"y":true}' },
    ])
  })

  it.each([
    ['SELECT $1, $3', ['a', 'b'], 'parameter $3 has no value (2 given)'],
    ['SELEC 1', [], 'near "SELEC": syntax error'],
    ['SELECT * FROM nowhere', [], 'no such table: nowhere'],
  ])('%s fails with the SQLite text', async (query, values, text) => {
    const fake = make()
    const db = await fake.invoke('plugin:sql|load', { db: 'sqlite:launcher.db' })
    expect(await outcome(fake.invoke('plugin:sql|select', { db, query, values }))).toEqual({ ok: false, error: text })
  })
})

describe('static server', () => {
  let server: StaticServer
  let root: string
  beforeAll(async () => {
    root = mkdtempSync(path.join(tmpdir(), 'tanvo-dist-'))
    mkdirSync(path.join(root, 'assets'))
    writeFileSync(path.join(root, 'index.html'), '<!doctype html><p>x</p>')
    writeFileSync(path.join(root, 'assets', 'a.js'), 'export {}')
    writeFileSync(path.join(root, 'assets', 'f.woff2'), 'x')
    writeFileSync(path.join(path.dirname(root), 'outside.txt'), 'secret')
    server = await startStaticServer(root)
  })
  afterAll(async () => {
    await server.close()
    rmSync(root, { recursive: true, force: true })
  })

  it.each([
    ['/', 200, 'text/html; charset=utf-8', true],
    ['/index.html', 200, 'text/html; charset=utf-8', true],
    ['/assets/a.js', 200, 'text/javascript; charset=utf-8', false],
    ['/assets/f.woff2', 200, 'font/woff2', false],
    ['/missing.css', 404, null, false],
    ['/assets', 404, null, false],
    ['/../outside.txt', 404, null, false],
    ['/%2e%2e/outside.txt', 404, null, false],
  ])('%s → %i', async (p, status, type, csp) => {
    const res = await fetch(server.origin + p)
    expect(res.status).toBe(status)
    if (type) expect(res.headers.get('content-type')).toBe(type)
    expect(res.headers.get('content-security-policy')).toBe(csp ? contentSecurityPolicy() : null)
  })

  it('binds to 127.0.0.1 on a port the OS chose', () => {
    expect(server.origin).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/)
    expect(server.origin).not.toMatch(/:(1420|47880|47881)$/)
  })

  it('fills the host settings into the policy', () => {
    const csp = contentSecurityPolicy()
    expect(csp).not.toMatch(/[{}]/)
    expect(csp).toContain('connect-src \'self\' http://127.0.0.1:47880 https://*.localhost https://*.localhost wss://*.localhost http://127.0.0.1:47881 ipc: http://ipc.localhost')
    expect(csp).toContain('media-src \'self\' https://media.localhost')
    expect(csp.split('; ')[0]).toBe("default-src 'self'")
  })
})

describe('test browser address rules', () => {
  it("send the build's fixed addresses to the devstack's ports, or nowhere without one", () => {
    expect(fixedAddressRules({ api: 'http://127.0.0.1:5001', backend: 'http://127.0.0.1:5002' })).toBe('MAP 127.0.0.1:47880 127.0.0.1:5001, MAP 127.0.0.1:47881 127.0.0.1:5002')
    expect(fixedAddressRules()).toBe('MAP 127.0.0.1:47880 ~NOTFOUND, MAP 127.0.0.1:47881 ~NOTFOUND')
  })
})
