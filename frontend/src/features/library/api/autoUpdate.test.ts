// The daily tool update: the setting, the 24-hour rule with its stored time, the catalogue query and which tools
// it starts installing.
import { rmSync } from 'node:fs'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeLauncher } from '../../../../tests/rig/fakeLauncher'
import { launcherRoot } from '../../../../tests/rig/session'
import { InstallsStore, resetInstallsForTests } from '../stores/installs'
import type { InstallManifest } from '../types'
import { CHECK_INTERVAL_MS, checkToolUpdates, LAST_CHECK_KEY } from './autoUpdate'
import { installRecord } from '../../../testing/installRecord'

const NOW = Date.UTC(2026, 11, 31, 12)
let fake: FakeLauncher
let queries: URL[]
let catalogue: unknown[] | 'fail'

const manifests = (entries: Record<string, string>) =>
  new Map<string, InstallManifest>(Object.entries(entries).map(([id, version]) => [id, installRecord(id, version)]))

function start(settings: Record<string, unknown> = { autoUpdateTools: true }) {
  fake = new FakeLauncher({ root: launcherRoot({ session: null, settings }) })
  window.__TANVO_IPC__ = fake.bridge()
}

beforeEach(() => {
  resetInstallsForTests()
  localStorage.clear()
  queries = []
  catalogue = []
  vi.stubGlobal('fetch', async (input: RequestInfo | URL) => {
    const url = new URL(input instanceof Request ? input.url : String(input))
    if (url.pathname !== '/rest/v1/tools') return new Response('{}', { status: 404 })
    queries.push(url)
    if (catalogue === 'fail') return new Response(JSON.stringify({ message: 'relation "tools" does not exist' }), { status: 500, headers: { 'content-type': 'application/json' } })
    return new Response(JSON.stringify(catalogue), { status: 200, headers: { 'content-type': 'application/json' } })
  })
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  fake.close()
  rmSync(fake.root, { recursive: true, force: true })
})

// Every tool that got an install entry (the installs fail here for want of a session and drop theirs again).
let begun: string[]
beforeEach(() => {
  begun = []
  return InstallsStore.subscribe((s) => {
    for (const id of s.entries.keys()) if (!begun.includes(id)) begun.push(id)
  })
})
const started = () => begun

describe('checkToolUpdates', () => {
  it('starts exactly the newer, not running, approved tools and asks only for the installed ids', async () => {
    start()
    catalogue = [
      { id: 'same', version: '1.2', slug: 'same', title: 'Same' },
      { id: 'newer', version: '1.3', slug: 'newer', title: 'Newer' },
      { id: 'busy', version: '9.0', slug: 'busy', title: 'Busy' },
      { id: 'noversion', version: null, slug: 'nv', title: 'No version' },
      { id: 'stranger', version: '5.0', slug: 'x', title: 'Not installed' },
    ]
    await checkToolUpdates(manifests({ same: '1.2.0', newer: '1.2.9', busy: '1.0', noversion: '1.0' }), new Map([['busy', true]]), NOW)
    expect(started()).toEqual(['newer'])
    expect(queries).toHaveLength(1)
    expect(queries[0]!.searchParams.get('id')).toBe('in.(same,newer,busy,noversion)')
    expect(queries[0]!.searchParams.get('status')).toBe('eq.approved')
    expect(queries[0]!.searchParams.get('select')?.replace(/\s/g, '')).toBe('id,version,slug,title')
    expect(localStorage.getItem(LAST_CHECK_KEY)).toBe(String(NOW))
    // The install fails here (no session): a German warning, nothing retried.
    await vi.waitFor(() => expect(vi.mocked(console.warn).mock.calls.map((c) => c[0])).toContain('Auto-Update für Newer fehlgeschlagen:'))
  })

  it('checks once in 24 hours: the running tool is updated at the first check after that', async () => {
    start()
    catalogue = [{ id: 'busy', version: '2.0', slug: 'busy', title: 'Busy' }]
    await checkToolUpdates(manifests({ busy: '1.0' }), new Map([['busy', true]]), NOW)
    await checkToolUpdates(manifests({ busy: '1.0' }), new Map(), NOW + CHECK_INTERVAL_MS - 1)
    expect(queries).toHaveLength(1)
    expect(started()).toEqual([])
    await checkToolUpdates(manifests({ busy: '1.0' }), new Map([['busy', false]]), NOW + CHECK_INTERVAL_MS)
    expect(queries).toHaveLength(2)
    expect(started()).toEqual(['busy'])
  })

  it.each<[string, string]>([
    ['a time in the future (a clock set back)', String(NOW + 3 * CHECK_INTERVAL_MS)],
    ['a value that is not a number', 'yesterday'],
  ])('%s counts as never checked and is replaced', async (_name, stored) => {
    start()
    localStorage.setItem(LAST_CHECK_KEY, stored)
    catalogue = [{ id: 'a', version: '2.0', slug: 'a', title: 'A' }]
    await checkToolUpdates(manifests({ a: '1.0' }), new Map(), NOW)
    expect(started()).toEqual(['a'])
    expect(localStorage.getItem(LAST_CHECK_KEY)).toBe(String(NOW))
  })

  it.each<[string, Record<string, unknown>, Record<string, string>]>([
    ['the setting is off', { autoUpdateTools: false }, { a: '1.0' }],
    ['the setting is absent', {}, { a: '1.0' }],
    ['the setting is not a boolean', { autoUpdateTools: 'yes' }, { a: '1.0' }],
    ['no tool is installed', { autoUpdateTools: true }, {}],
  ])('when %s nothing is queried and no time is written', async (_name, settings, installed) => {
    start(settings)
    catalogue = [{ id: 'a', version: '2.0', slug: 'a', title: 'A' }]
    await checkToolUpdates(manifests(installed), new Map(), NOW)
    expect(queries).toEqual([])
    expect(localStorage.getItem(LAST_CHECK_KEY)).toBeNull()
    expect(started()).toEqual([])
  })

  it('a failed catalogue query still writes the time, so the next attempt is a day later', async () => {
    start()
    catalogue = 'fail'
    await checkToolUpdates(manifests({ a: '1.0' }), new Map(), NOW)
    expect(queries).toHaveLength(1)
    expect(localStorage.getItem(LAST_CHECK_KEY)).toBe(String(NOW))
    expect(started()).toEqual([])
  })
})
