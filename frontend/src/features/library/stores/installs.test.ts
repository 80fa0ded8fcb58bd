// The installs store against the test bridge: its operations, hydration, the event listeners, the tray and the
// play-time report.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeLauncher, fail } from '../../../../tests/rig/fakeLauncher'
import { rmSync } from 'node:fs'
import { launcherRoot } from '../../../../tests/rig/session'
import {
  InstallsStore,
  LISTEN_ATTEMPTS,
  listenInstallEvents,
  readInstallPath,
  refreshTrayRunning,
  resetInstallsForTests,
  runningToolNames,
  trayTitles,
} from './installs'

let fake: FakeLauncher
const manifest = (tool_id: string, version = '1.0.0') => ({ tool_id, version, size_bytes: 10, install_dir: `/t/${tool_id}`, installed_at: 1, files: [] })

function start(files: Parameters<typeof launcherRoot>[0] = { session: null }) {
  fake = new FakeLauncher({ root: launcherRoot(files) })
  window.__TANVO_IPC__ = fake.bridge()
}
beforeEach(() => {
  resetInstallsForTests()
})
afterEach(() => {
  fake?.close()
  rmSync(fake.root, { recursive: true, force: true })
})

const state = () => InstallsStore.getState()
const settle = () => new Promise((r) => setTimeout(r, 0))

describe('store operations', () => {
  beforeEach(() => start())

  it('set creates an entry from the defaults and keeps the key as toolId', () => {
    state().set('a', { toolId: 'other', downloaded: 5 } as never)
    expect(state().entries.get('a')).toEqual({ toolId: 'a', toolTitle: 'a', version: '', state: 'queued', downloaded: 5, total: null, speedBps: 0 })
  })

  it('replaces each changed map as a whole and keeps first-creation order, numeric ids included', () => {
    state().set('b', {})
    const before = state().entries
    state().set('10', {})
    state().set('b', { downloaded: 3 })
    expect(state().entries).not.toBe(before)
    expect([...state().entries.keys()]).toEqual(['b', '10'])
    state().remove('nothing')
    state().remove('b')
    expect([...state().entries.keys()]).toEqual(['10'])
  })

  it('setManifest stores and drops; setRunning keeps false flags', () => {
    state().setManifest('a', manifest('a'))
    expect(state().manifests.get('a')?.version).toBe('1.0.0')
    state().setManifest('a', null)
    expect(state().manifests.has('a')).toBe(false)
    state().setRunning('a', true)
    state().setRunning('a', false)
    expect([...state().running]).toEqual([['a', false]])
  })
})

describe('hydrate', () => {
  beforeEach(() => start())

  it('replaces records and running flags from the launcher and tells the tray', async () => {
    state().setManifest('gone', manifest('gone'))
    fake.answer('list_manifests', [manifest('a'), manifest('b', '2.0')])
    fake.answer('list_running', ['b'])
    state().set('b', { toolTitle: 'Bee' })
    await state().hydrate()
    expect([...state().manifests.keys()]).toEqual(['a', 'b'])
    expect([...state().running]).toEqual([['b', true]])
    expect(fake.callsOf('set_tray_running').map((c) => c.args)).toEqual([{ names: ['Bee'] }])
  })

  it('keeps the old maps when the launcher refuses, warning only for the records', async () => {
    state().setManifest('a', manifest('a'))
    state().setRunning('a', true)
    fake.answer('list_manifests', fail('manifests dir: permission denied'))
    fake.answer('list_running', fail('nope'))
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await state().hydrate()
    expect(state().manifests.has('a')).toBe(true)
    expect(state().running.get('a')).toBe(true)
    expect(warn.mock.calls.map((c) => c[0])).toEqual(['hydrate manifests:'])
    expect(fake.callsOf('set_tray_running')).toEqual([])
  })
})

describe('running tool names', () => {
  beforeEach(() => start())

  it('prefer the launch title, then the entry title, then the id; stopped tools are not named', async () => {
    state().set('a', { toolTitle: 'Entry A' })
    trayTitles.set('a', 'Launched A')
    state().set('b', { toolTitle: 'Entry B' })
    for (const id of ['a', 'b', 'c', 'd']) state().setRunning(id, true)
    state().setRunning('d', false)
    expect(runningToolNames()).toEqual(['Launched A', 'Entry B', 'c'])
    fake.answer('set_tray_running', fail('tray gone'))
    await expect(refreshTrayRunning()).resolves.toBeUndefined()
  })
})

describe('events', () => {
  const progress = (tool_id: string, p: Partial<{ downloaded: number; total: number | null; speed_bps: number; state: string }>) =>
    fake.emit('download://progress', { tool_id, downloaded: 0, total: null, speed_bps: 0, state: 'running', ...p })

  it('registers each listener once, however often asked', async () => {
    start()
    await Promise.all([listenInstallEvents(), listenInstallEvents()])
    await listenInstallEvents()
    for (const e of ['download://progress', 'download://done', 'launch://start', 'launch://exit']) {
      expect(fake.listenerCount(e), e).toBe(1)
    }
  })

  it.each<[string, number]>([
    ['once: the same call tries it again', 1],
    ['every time in one call: the next call registers what is missing', LISTEN_ATTEMPTS],
  ])('a registration that fails %s', async (_n, failures) => {
    start()
    const bridge = fake.bridge()
    let refused = 0
    window.__TANVO_IPC__ = {
      ...bridge,
      listen: async (event: string, handler: (payload: unknown) => void) => {
        if (event === 'download://done' && refused < failures) {
          refused++
          throw 'event.listen: not allowed yet'
        }
        return bridge.listen(event, handler)
      },
    }
    const events = ['download://progress', 'download://done', 'launch://start', 'launch://exit']
    if (failures === LISTEN_ATTEMPTS) {
      await expect(listenInstallEvents()).rejects.toBeTruthy()
      expect(events.map((e) => fake.listenerCount(e))).toEqual([1, 0, 0, 0])
    }
    await listenInstallEvents()
    expect(events.map((e) => fake.listenerCount(e))).toEqual([1, 1, 1, 1])
    await fake.emit('launch://start', { tool_id: 't', pid: 1 })
    expect(state().running.get('t')).toBe(true)
  })

  it('progress creates an unknown tool, and every state but "cancelled" reads running', async () => {
    start()
    await listenInstallEvents()
    await progress('new', { downloaded: 5, total: 10, speed_bps: 7, state: 'paused' })
    expect(state().entries.get('new')).toEqual({ toolId: 'new', toolTitle: 'new', version: '', state: 'running', downloaded: 5, total: 10, speedBps: 7, movedAt: expect.any(Number) })
    await progress('new', { state: 'cancelled', total: null })
    expect(state().entries.get('new')?.state).toBe('cancelled')
    await progress('late', { state: 'cancelled' })
    expect(state().entries.get('late')).toMatchObject({ toolTitle: 'late', version: '', state: 'cancelled' })
  })

  it('done fills the total only when it is known', async () => {
    start()
    await listenInstallEvents()
    await progress('known', { downloaded: 60, total: 100 })
    await progress('unknown', { downloaded: 60, total: null })
    for (const id of ['known', 'unknown']) await fake.emit('download://done', { tool_id: id, archive_path: `/tools/${id}`, sha256: 'ab' })
    expect(state().entries.get('known')).toMatchObject({ state: 'done', downloaded: 100, archivePath: '/tools/known' })
    expect(state().entries.get('unknown')).toMatchObject({ state: 'done', downloaded: 60 })
  })

  it('a tool that exits while nobody is signed in updates its flag and the tray and reports nothing', async () => {
    start({ session: null })
    const fetchMock = vi.fn(async () => new Response(null, { status: 204 }))
    vi.stubGlobal('fetch', fetchMock)
    await listenInstallEvents()
    trayTitles.set('a', 'Alpha')
    await fake.emit('launch://start', { tool_id: 'a', pid: 7 })
    expect(state().running.get('a')).toBe(true)
    await fake.emit('launch://exit', { tool_id: 'a', pid: 7, exit_code: 0, playtime_ms: 1234 })
    await vi.waitFor(() => expect(fake.callsOf('set_tray_running')).toHaveLength(2))
    await settle()
    expect(state().running.get('a')).toBe(false)
    expect(fake.callsOf('set_tray_running').map((c) => c.args)).toEqual([{ names: ['Alpha'] }, { names: [] }])
    expect(fetchMock).not.toHaveBeenCalled()
  })
})

describe('readInstallPath', () => {
  it.each<[Record<string, unknown> | undefined, string | null]>([
    [{ install_path: '/mnt/tools' }, '/mnt/tools'],
    [{ install_path: '' }, null],
    [{ install_path: 42 }, null],
    [{}, null],
    [undefined, null],
  ])('settings %j give %j', async (settings, value) => {
    start({ session: null, settings })
    expect(await readInstallPath()).toBe(value)
  })

  it('gives null when settings.json cannot be opened', async () => {
    start({ session: null })
    fake.answer('plugin:store|load', fail('store path settings.json: permission denied'))
    expect(await readInstallPath()).toBeNull()
  })
})
