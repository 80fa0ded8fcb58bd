// The typed wrappers against the test bridge (real files, real SQLite): each wrapper sends the contract's
// command and arguments and returns the contract's result.
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { FakeLauncher, fail, notAllowed } from '../../tests/rig/fakeLauncher'
import * as platform from '.'

let fake: FakeLauncher

beforeEach(() => {
  fake = new FakeLauncher()
  window.__TANVO_IPC__ = fake.bridge()
})

afterEach(() => fake.close())

const last = () => fake.calls.at(-1)!

describe('invoke and listen', () => {
  it('resolves with the result and sends {} without arguments', async () => {
    fake.answer('age_bracket', '13-15')
    expect(await platform.invoke('age_bracket')).toBe('13-15')
    expect(last()).toMatchObject({ cmd: 'age_bracket', args: {} })
  })

  const rejections: Array<[string, unknown, string]> = [
    ['a launcher error text', fail('NETWORK_PROTECTION_REQUIRED: the guard is not installed'), 'NETWORK_PROTECTION_REQUIRED: the guard is not installed'],
    ['a thrown string', () => { throw 'launch failed: no such file' }, 'launch failed: no such file'],
    ['an Error', () => { throw new Error('boom') }, 'boom'],
  ]
  it.each(rejections)('turns %s into an IpcError with the text unchanged', async (_n, answer, text) => {
    fake.answer('launch_tool', answer)
    const e = await platform.invoke('launch_tool', { toolId: 't', toolSlug: 's' }).catch((x: unknown) => x)
    expect(e).toBeInstanceOf(platform.IpcError)
    expect((e as Error).message).toBe(text)
  })

  it('rejects a command outside the capability', async () => {
    // @ts-expect-error: a command the frontend does not send, so the map does not hold it
    const e = await platform.invoke('plugin:window|set_size').catch((x: Error) => x.message)
    expect(e).toBe(notAllowed('plugin:window|set_size'))
  })

  it('fails plainly without a bridge', async () => {
    delete window.__TANVO_IPC__
    await expect(platform.invoke('age_bracket')).rejects.toThrow('launcher bridge unavailable')
    // @ts-expect-error: an event the launcher does not send, so the map does not hold it
    await expect(platform.listen('x', () => {})).rejects.toThrow('launcher bridge unavailable')
  })

  it('delivers payloads to listeners until unlistened', async () => {
    const got: unknown[] = []
    const off = await platform.listen('download://done', (p) => got.push(p))
    await fake.emit('download://done', { tool_id: 'a', archive_path: '/x', sha256: 'ab' })
    off()
    await fake.emit('download://done', { tool_id: 'b' })
    expect(got).toEqual([{ tool_id: 'a', archive_path: '/x', sha256: 'ab' }])
  })

  it('lists the 15 launcher commands', () => {
    expect(platform.LAUNCHER_COMMANDS).toHaveLength(15)
  })
})

describe('store', () => {
  it('round-trips values and writes the file on save', async () => {
    const store = await platform.loadStoreFile('settings.json')
    expect(last()).toMatchObject({ cmd: 'plugin:store|load', args: { path: 'settings.json' } })
    expect(await store.get('install_path')).toBeUndefined()
    await store.set('install_path', '/games')
    await store.set('parentalLock', { maxAge: 12 })
    expect(await store.get('install_path')).toBe('/games')
    expect(await store.has('parentalLock')).toBe(true)
    expect(await store.keys()).toEqual(['install_path', 'parentalLock'])
    expect(await store.delete('parentalLock')).toBe(true)
    expect(await store.delete('parentalLock')).toBe(false)
    await store.save()
    expect(JSON.parse(readFileSync(path.join(fake.dataDir, 'settings.json'), 'utf8'))).toEqual({ install_path: '/games' })
  })

  it('a stored null is present, not missing', async () => {
    const store = await platform.loadStoreFile('settings.json')
    await store.set('launcherUpdatePostponedUntil', null)
    expect(await store.get('launcherUpdatePostponedUntil')).toBeNull()
  })

  it('loading the same file again gives the same store, and the shell opened auth.json already', async () => {
    const a = await platform.loadStoreFile('settings.json')
    const b = await platform.loadStoreFile('settings.json')
    expect(b.rid).toBe(a.rid)
    const auth = await platform.loadStoreFile('auth.json')
    expect(auth.rid).not.toBe(a.rid)
    expect(readFileSync(path.join(fake.dataDir, 'auth.json'), 'utf8')).toBe('{}')
  })
})

describe('sql', () => {
  it('executes and selects with $N placeholders bound by number', async () => {
    const db = await platform.loadDatabase('sqlite:launcher.db')
    expect(db.db).toBe('sqlite:launcher.db')
    await db.execute('CREATE TABLE tool_opens (tool_id TEXT, opened_at INTEGER)')
    expect(await db.execute('INSERT INTO tool_opens (opened_at, tool_id) VALUES ($2, $1)', ['t1', 100])).toEqual({
      rowsAffected: 1,
      lastInsertId: 1,
    })
    await db.execute('INSERT INTO tool_opens VALUES ($1, $2)', ['t2', 200])
    expect(await db.select('SELECT tool_id FROM tool_opens WHERE opened_at > $1 OR tool_id = $1', [150])).toEqual([{ tool_id: 't2' }])
    expect(last()).toMatchObject({ cmd: 'plugin:sql|select', args: { db: 'sqlite:launcher.db', values: [150] } })
    expect(await db.close()).toBe(true)
  })

  it('a failing statement rejects with a text', async () => {
    const db = await platform.loadDatabase('sqlite:launcher.db')
    await expect(db.execute('SELECT * FROM missing')).rejects.toThrow(/no such table: missing/)
  })
})

describe('the other plugin wrappers', () => {
  type Case = { name: string; run: () => Promise<unknown>; cmd: string; args: object; result: unknown }
  const cases: Case[] = [
    { name: 'getCurrentLinks', run: () => platform.getCurrentLinks(), cmd: 'plugin:deep-link|get_current', args: {}, result: null },
    { name: 'checkUpdate', run: () => platform.checkUpdate(), cmd: 'plugin:updater|check', args: {}, result: null },
    { name: 'isAutostartEnabled', run: () => platform.isAutostartEnabled(), cmd: 'plugin:autostart|is_enabled', args: {}, result: false },
    { name: 'enableAutostart', run: () => platform.enableAutostart(), cmd: 'plugin:autostart|enable', args: {}, result: undefined },
    { name: 'disableAutostart', run: () => platform.disableAutostart(), cmd: 'plugin:autostart|disable', args: {}, result: undefined },
    { name: 'writeLog', run: () => platform.writeLog(platform.LogLevel.Warn, 'x'), cmd: 'plugin:log|log', args: { level: 4, message: 'x' }, result: undefined },
    { name: 'getVersion', run: () => platform.getVersion(), cmd: 'plugin:app|version', args: {}, result: '0.2.36' },
    { name: 'getName', run: () => platform.getName(), cmd: 'plugin:app|name', args: {}, result: 'Tanvo Launcher' },
    { name: 'getIdentifier', run: () => platform.getIdentifier(), cmd: 'plugin:app|identifier', args: {}, result: 'dev.tanvo.launcher' },
    { name: 'getBundleType', run: () => platform.getBundleType(), cmd: 'plugin:app|bundle_type', args: {}, result: null },
    { name: 'chooseFolder', run: () => platform.chooseFolder({ defaultPath: '/home', title: 'Install location' }), cmd: 'plugin:dialog|open', args: { directory: true, defaultPath: '/home', title: 'Install location' }, result: null },
    { name: 'openUrl', run: () => platform.openUrl('https://example.test/a'), cmd: 'plugin:opener|open_url', args: { url: 'https://example.test/a' }, result: undefined },
    { name: 'minimizeWindow', run: () => platform.minimizeWindow(), cmd: 'plugin:window|minimize', args: { label: 'main' }, result: undefined },
    { name: 'toggleMaximizeWindow', run: () => platform.toggleMaximizeWindow(), cmd: 'plugin:window|toggle_maximize', args: { label: 'main' }, result: undefined },
    { name: 'closeWindow', run: () => platform.closeWindow(), cmd: 'plugin:window|close', args: { label: 'main' }, result: undefined },
    { name: 'isWindowMaximized', run: () => platform.isWindowMaximized(), cmd: 'plugin:window|is_maximized', args: { label: 'main' }, result: false },
    { name: 'isWindowVisible', run: () => platform.isWindowVisible(), cmd: 'plugin:window|is_visible', args: { label: 'main' }, result: true },
    { name: 'clearAllBrowsingData', run: () => platform.clearAllBrowsingData(), cmd: 'plugin:webview|clear_all_browsing_data', args: { label: 'main' }, result: undefined },
  ]
  it.each(cases)('$name sends $cmd', async ({ run, cmd, args, result }) => {
    expect(await run()).toEqual(result)
    expect(last()).toEqual(expect.objectContaining({ cmd, args, ok: true }))
  })

  it('downloadAndInstall and relaunch send the update and restart calls', async () => {
    fake.answer('plugin:updater|download_and_install', null)
    fake.answer('plugin:process|restart', null)
    await platform.downloadAndInstall(7)
    expect(last()).toMatchObject({ cmd: 'plugin:updater|download_and_install', args: { rid: 7 } })
    await platform.relaunch()
    expect(last()).toMatchObject({ cmd: 'plugin:process|restart', args: {} })
  })

  it('exitApp sends the status and never settles', async () => {
    let settled = false
    void platform.exitApp(0).finally(() => (settled = true))
    await new Promise((r) => setTimeout(r, 20))
    expect(settled).toBe(false)
    expect(fake.callsOf('plugin:process|exit')).toMatchObject([{ args: { code: 0 } }])
  })

  it('openUrl outside the opener scope fails with the launcher text', async () => {
    await expect(platform.openUrl('file:///etc/passwd')).rejects.toThrow('open_url: file:///etc/passwd is not allowed')
  })

  it.each([
    ['deep links', () => platform.onOpenUrl, 'deep-link://new-url', ['tanvo://cart']],
    ['backend log records', () => platform.onBackendLog, 'log://log', { level: 5, message: 'x' }],
    ['window resizes', () => platform.onWindowResized, 'window://resized', { width: 1200, height: 800 }],
    ['focus changes', () => platform.onWindowFocusChanged, 'window://focus-changed', false],
  ] as const)('subscribes to %s', async (_n, sub, event, payload) => {
    const got: unknown[] = []
    const off = await (sub() as (h: (p: unknown) => void) => Promise<() => void>)((p) => got.push(p))
    await fake.emit(event, payload)
    off()
    expect(got).toEqual([payload])
  })
})

describe('drag regions', () => {
  let off: () => void
  beforeEach(() => {
    document.body.innerHTML = `<header ${platform.DRAG_REGION_ATTRIBUTE}><button>Settings</button></header>`
    off = platform.enableDragRegions()
  })
  afterEach(() => {
    off()
    document.body.innerHTML = ''
  })

  const header = () => document.querySelector('header')!
  const button = () => document.querySelector('button')!
  const cases: Array<{ name: string; act: () => void; drags: number; toggles: number }> = [
    { name: 'press on the region drags', act: () => header().dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 1 })), drags: 1, toggles: 0 },
    { name: 'press on a control inside does not', act: () => button().dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 1 })), drags: 0, toggles: 0 },
    { name: 'secondary button does not', act: () => header().dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 2, detail: 1 })), drags: 0, toggles: 0 },
    { name: 'double click toggles maximize', act: () => header().dispatchEvent(new MouseEvent('dblclick', { bubbles: true, button: 0, detail: 2 })), drags: 0, toggles: 1 },
    { name: 'double click on a control does not', act: () => button().dispatchEvent(new MouseEvent('dblclick', { bubbles: true, button: 0, detail: 2 })), drags: 0, toggles: 0 },
  ]
  it.each(cases)('$name', async ({ act, drags, toggles }) => {
    act()
    await new Promise((r) => setTimeout(r, 0))
    expect(fake.callsOf('plugin:window|start_dragging')).toHaveLength(drags)
    expect(fake.callsOf('plugin:window|internal_toggle_maximize')).toHaveLength(toggles)
  })

  it('stops when switched off', async () => {
    off()
    header().dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 1 }))
    await new Promise((r) => setTimeout(r, 0))
    expect(fake.callsOf('plugin:window|start_dragging')).toHaveLength(0)
  })
})
