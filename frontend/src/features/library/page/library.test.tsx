// The library page: what it lists and selects, the "Last opened" texts, and how it follows the installs store and
// the launcher's events while it is shown.
import { act, render, screen, waitFor, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeLauncher } from '../../../../tests/rig/fakeLauncher'
import { quietBackendClient } from '../../../testing/backendClient'
import type { LibraryEntry, LibraryTool } from '../../catalogue'
import { PanelStore, RouteStore } from '../../shell/stores'
import { InstallsStore, listenInstallEvents, resetInstallsForTests } from '../stores/installs'
import type { InstallManifest } from '../types'
import { lastOpenedText, libraryView, type LibraryTab } from './libraryView'
import { installRecord } from '../../../testing/installRecord'

let libraryData: LibraryEntry[] | undefined
let libraryError: string | null = null
const libraryReload = vi.fn()
let opened: Map<string, number>
let versions: Record<string, Array<{ version: string; notes: string | null; created_at: string }>>
vi.mock('../../catalogue/api/hooks', () => ({
  useLibrary: () => ({ data: libraryData, loading: libraryData === undefined && !libraryError, error: libraryError, reload: libraryReload }),
  useLastOpened: () => ({ data: opened, loading: false, error: null, reload() {} }),
  useToolBySlug: (slug: string) => ({ data: { slug, tool_versions: versions[slug] ?? [] }, loading: false, error: null, reload() {} }),
}))

// A tool's exit reports its play time through the backend client, which is made at its first import: that
// happens here, against a bridge of its own, and not while a test's bridge is being taken down. The page's legal
// link comes from the account area, whose modules import the client, so the page is loaded after.
await quietBackendClient()
const { LibraryPage } = await import('./LibraryPage')

function tool(id: string, title: string, patch: Partial<LibraryTool> = {}): LibraryTool {
  return {
    id,
    title,
    slug: `${id}-slug`,
    version: '1.0.0',
    description: null,
    categories: ['game'],
    platforms: ['linux'],
    cover_url: null,
    cover_meta: null,
    logo_url: null,
    tool_media: [],
    status: 'approved',
    unlisted_at: null,
    age_rating: null,
    ...patch,
  }
}
const entry = (t: LibraryTool, id = `p-${t.id}`): LibraryEntry => ({ id, created_at: '2026-12-01T00:00:00Z', eur_paid: 5, tools: t })
const manifest = (toolId: string, version: string, size = 3 * 1024 * 1024): InstallManifest => installRecord(toolId, version, size)
const records = (...list: InstallManifest[]) => new Map(list.map((m) => [m.tool_id, m]))

const TABLE = entry(tool('table', 'Table'))
const ALPHA = entry(tool('alpha', 'Alpha', { version: '2.0' }))
const BETA = entry(tool('beta', 'Beta Tool'))
const CABLE = entry(tool('cable', 'Cable'))

describe('libraryView', () => {
  const lib = [TABLE, ALPHA, BETA, CABLE]
  const installed = records(manifest('alpha', '1.0'), manifest('cable', '1.0.0'))
  const ids = (list: LibraryEntry[]) => list.map((e) => e.tools.id)
  const cases: Array<[string, LibraryTab, string, string | undefined, string[], string[], string | null]> = [
    ['installed first; the route selects', 'all', '', 'beta-slug', ['alpha', 'cable'], ['table', 'beta'], 'beta'],
    ['a slug of no library tool selects the first installed row', 'all', '', 'nope', ['alpha', 'cable'], ['table', 'beta'], 'alpha'],
    ['no slug selects the first installed row', 'all', '', undefined, ['alpha', 'cable'], ['table', 'beta'], 'alpha'],
    ['installed tab', 'installed', '', undefined, ['alpha', 'cable'], [], 'alpha'],
    ['updates tab: only the newer catalogue version', 'updates', '', undefined, ['alpha'], [], 'alpha'],
    ['search trimmed and case-insensitive', 'all', '  ab ', undefined, ['cable'], ['table'], 'cable'],
    ['search with the installed tab on top', 'installed', '  AB ', undefined, ['cable'], [], 'cable'],
    ['nothing shown keeps the route selection', 'updates', 'zzz', 'table-slug', [], [], 'table'],
  ]
  it.each(cases)('%s', (_n, tab, search, slug, inst, notInst, selected) => {
    const view = libraryView(lib, installed, tab, search, slug)
    expect(ids(view.installed)).toEqual(inst)
    expect(ids(view.notInstalled)).toEqual(notInst)
    expect(view.selected?.tools.id ?? null).toBe(selected)
    expect(view.items).toHaveLength(4)
  })

  it('with the Updates tab and no update the panel still shows the first library item', () => {
    const view = libraryView([TABLE, BETA], records(manifest('beta', '1.0.0')), 'updates', '', undefined)
    expect([view.installed, view.notInstalled]).toEqual([[], []])
    expect(view.selected).toBe(TABLE)
  })

  it('entries without a tool record are dropped; an empty library selects nothing', () => {
    const broken = { ...TABLE, id: 'x', tools: null } as unknown as LibraryEntry
    expect(libraryView([broken, BETA], new Map(), 'all', '', undefined).items).toEqual([BETA])
    expect(libraryView([], new Map(), 'all', '', 'a').selected).toBeNull()
  })
})

describe('lastOpenedText', () => {
  const now = Date.UTC(2026, 2, 12, 12, 0, 0)
  const h = 3_600_000
  const cases: Array<[string, number | null | undefined, string]> = [
    ['none', undefined, 'Never'],
    ['null', null, 'Never'],
    ['0', 0, 'Never'],
    ['an hour ago', now - h, 'Today'],
    ['in the future', now + 5 * h, 'Today'],
    ['25 hours ago', now - 25 * h, 'Yesterday'],
    ['47 hours ago', now - 47 * h, 'Yesterday'],
    ['2 days ago', now - 48 * h, '2 days ago'],
    ['6 days 23 hours ago', now - (6 * 24 + 23) * h, '6 days ago'],
    ['exactly 7 days ago', now - 7 * 24 * h, '5 Mar 2026'],
    ['last year', Date.UTC(2025, 11, 24, 12), '24 Dec 2025'],
  ]
  it.each(cases)('%s', (_n, ms, text) => expect(lastOpenedText(ms, now)).toBe(text))
})

describe('LibraryPage', () => {
  let fake: FakeLauncher
  beforeEach(() => {
    fake = new FakeLauncher()
    window.__TANVO_IPC__ = fake.bridge()
    resetInstallsForTests()
    RouteStore.setState({ route: { id: 'library' } })
    PanelStore.setState({ open: null })
    libraryData = [TABLE, ALPHA, BETA, CABLE]
    libraryError = null
    libraryReload.mockClear()
    opened = new Map()
    versions = {}
  })
  afterEach(() => fake.close())

  const sidebar = () => screen.getByRole('complementary', { name: 'Your library' })
  const group = (name: string) => within(sidebar()).getByRole('list', { name })
  const rows = (name: string) => within(group(name)).getAllByRole('button').map((b) => b.getAttribute('aria-label'))
  const panel = () => screen.getByRole('article')

  it('says it is loading until an answer came, never "No tools yet"', () => {
    libraryData = undefined
    render(<LibraryPage />)
    expect(screen.getByRole('status')).toHaveTextContent('Loading your library…')
    expect(screen.queryByText('No tools yet')).toBeNull()
  })

  it('a failed load without a copy says so and offers to try again', async () => {
    libraryData = undefined
    libraryError = "Can't reach Tanvo right now. Check your connection and try again."
    render(<LibraryPage />)
    expect(screen.getByText("Couldn't load your library")).toBeInTheDocument()
    expect(screen.getByText(libraryError)).toBeInTheDocument()
    expect(screen.queryByText('No tools yet')).toBeNull()
    await userEvent.click(screen.getByRole('button', { name: 'Try again' }))
    expect(libraryReload).toHaveBeenCalledTimes(1)
  })

  it('an empty library offers the store', async () => {
    libraryData = []
    render(<LibraryPage />)
    expect(screen.getByText('No tools yet')).toBeInTheDocument()
    expect(screen.getByText('Purchased tools and your own published apps show up here.')).toBeInTheDocument()
    await userEvent.click(screen.getByRole('button', { name: 'Browse the store' }))
    expect(RouteStore.getState().route).toEqual({ id: 'store' })
  })

  it('groups, counts, the footer and selecting a row through the route', async () => {
    InstallsStore.setState({ manifests: records(manifest('alpha', '1.0')) })
    render(<LibraryPage />)
    expect(rows('Installed')).toEqual(['Alpha'])
    expect(rows('Not installed')).toEqual(['Table', 'Beta Tool', 'Cable'])
    expect(within(sidebar()).getByText('Installed', { selector: 'div' }).parentElement).toHaveTextContent('Installed1')
    expect(within(group('Installed')).getByRole('button', { name: 'Alpha' })).toHaveAttribute('aria-current', 'true')
    expect(within(group('Installed')).getByRole('img', { name: 'Update ready' })).toBeInTheDocument()
    expect(within(panel()).getByRole('heading', { name: 'Alpha' })).toBeInTheDocument()

    await userEvent.click(within(group('Not installed')).getByRole('button', { name: 'Beta Tool' }))
    expect(RouteStore.getState().route).toEqual({ id: 'library', slug: 'beta-slug' })
    expect(within(panel()).getByRole('heading', { name: 'Beta Tool' })).toBeInTheDocument()

    // The search hides rows, the footer still counts every item.
    await userEvent.type(screen.getByRole('searchbox', { name: 'Search your library' }), 'zzz')
    expect(within(sidebar()).getByText('Nothing in your library matches "zzz".')).toBeInTheDocument()
    expect(within(sidebar()).getByText('4 items')).toBeInTheDocument()
    expect(within(panel()).getByRole('heading', { name: 'Beta Tool' })).toBeInTheDocument()
  })

  it('tabs are pressed buttons; Updates without any update says that all is up to date, beside the first item', async () => {
    InstallsStore.setState({ manifests: records(manifest('table', '1.0.0')) })
    render(<LibraryPage />)
    const updates = screen.getByRole('button', { name: 'Updates' })
    await userEvent.click(updates)
    expect(updates).toHaveAttribute('aria-pressed', 'true')
    expect(screen.getByRole('button', { name: 'All' })).toHaveAttribute('aria-pressed', 'false')
    expect(within(sidebar()).getByText('Every installed tool is up to date.')).toBeInTheDocument()
    expect(within(panel()).getByRole('heading', { name: 'Table' })).toBeInTheDocument()
  })

  it.each<[number, string]>([
    [1, '1 item'],
    [2, '2 items'],
  ])('the footer of %i reads %s', (n, text) => {
    libraryData = [TABLE, BETA].slice(0, n)
    render(<LibraryPage />)
    expect(within(sidebar()).getByText(text)).toBeInTheDocument()
  })

  it('the panel: facts, menus, store page, contact and withdrawal links', async () => {
    opened = new Map([['alpha', Date.now() - 25 * 3_600_000]])
    InstallsStore.setState({ manifests: records(manifest('alpha', '1.0', 1610612736)) })
    render(<LibraryPage />)
    const p = panel()
    expect(within(p).getByText('Last opened').nextSibling).toHaveTextContent('Yesterday')
    expect(within(p).getByText('Version').nextSibling).toHaveTextContent('1.0')
    expect(within(p).getByText('Size').nextSibling).toHaveTextContent('1.50 GB')
    expect(within(p).getByText('Game')).toBeInTheDocument()
    expect(within(p).getByText('Version 2.0 is ready.')).toBeInTheDocument()

    await userEvent.click(within(p).getByRole('button', { name: 'More actions for Alpha' }))
    const menu = screen.getByRole('menu', { name: 'More actions for Alpha' })
    expect(within(menu).getAllByRole('menuitem').map((m) => m.textContent)).toEqual(['Contact the developer', 'Reinstall', 'Uninstall'])
    await userEvent.click(within(menu).getByRole('menuitem', { name: 'Uninstall' }))
    expect(screen.queryByRole('menu')).toBeNull()
    expect(within(p).getByText('Uninstall "Alpha"?')).toBeInTheDocument()

    await userEvent.click(within(p).getByRole('button', { name: 'More actions for Alpha' }))
    await userEvent.click(screen.getByRole('menuitem', { name: 'Contact the developer' }))
    await userEvent.click(within(sidebar()).getByRole('button', { name: 'More library actions' }))
    await userEvent.click(screen.getByRole('menuitem', { name: 'Withdraw from contract' }))
    const origin = import.meta.env.WEB_ORIGIN
    await waitFor(() => expect(fake.opened).toEqual([`${origin}/dashboard/messages?tool=alpha`, `${origin}/withdraw`]))

    await userEvent.click(within(p).getByRole('button', { name: 'Store page' }))
    expect(RouteStore.getState().route).toEqual({ id: 'detail', slug: 'alpha-slug', from: 'library' })
  })

  it('a menu closes on Escape and on a press outside, not on a press inside', async () => {
    render(<LibraryPage />)
    const more = within(panel()).getByRole('button', { name: 'More actions for Table' })
    await userEvent.click(more)
    expect(within(screen.getByRole('menu')).getAllByRole('menuitem').map((m) => m.textContent)).toEqual(['Contact the developer'])
    await userEvent.pointer({ keys: '[MouseLeft]', target: screen.getByRole('menu') })
    expect(screen.getByRole('menu')).toBeInTheDocument()
    await userEvent.keyboard('{Escape}')
    expect(screen.queryByRole('menu')).toBeNull()
    await userEvent.click(more)
    await userEvent.click(sidebar())
    expect(screen.queryByRole('menu')).toBeNull()
  })

  it('an installed tool whose catalogue version is absent shows the installed version and no update', () => {
    libraryData = [entry(tool('solo', 'Solo', { version: null }))]
    InstallsStore.setState({ manifests: records(manifest('solo', '3.1')) })
    render(<LibraryPage />)
    expect(within(panel()).getByText('Version').nextSibling).toHaveTextContent('3.1')
    expect(screen.queryByRole('img', { name: 'Update ready' })).toBeNull()
    expect(screen.queryByText(/is ready\./)).toBeNull()
  })

  it('no version anywhere reads "-"; an unlisted purchase says so, an unlisted own tool too', () => {
    libraryData = [entry(tool('gone', 'Gone', { version: null, unlisted_at: '2026-01-01' })), entry(tool('mine', 'Mine', { unlisted_at: '2026-01-01' }), 'own-mine')]
    render(<LibraryPage />)
    expect(within(panel()).getByText('Version').nextSibling).toHaveTextContent('-')
    expect(within(panel()).getByText('No longer sold')).toBeInTheDocument()
    act(() => RouteStore.setState({ route: { id: 'library', slug: 'mine-slug' } }))
    expect(within(panel()).getByText('Not listed')).toBeInTheDocument()
  })

  it('version notes go through the markdown converter: tags show as text, links open in the browser', async () => {
    versions = { 'table-slug': [{ version: '1.1', notes: '# Big\n- <b>bold</b> fix\n- see [notes](https://example.test/n?a=1&b=2)', created_at: '' }, { version: '1.0', notes: 'old', created_at: '' }] }
    render(<LibraryPage />)
    const notes = screen.getByRole('region', { name: "What's new in v1.1" })
    expect(within(notes).getByRole('heading', { name: 'Big' })).toBeInTheDocument()
    expect(within(notes).getByText('<b>bold</b> fix')).toBeInTheDocument()
    expect(notes.querySelector('b')).toBeNull()
    expect(within(notes).queryByText('old')).toBeNull()
    await userEvent.click(within(notes).getByRole('link', { name: 'notes' }))
    await waitFor(() => expect(fake.opened).toEqual(['https://example.test/n?a=1&b=2']))
  })

  it('follows the launcher live: a finished installation moves the row, a start and an exit switch the dot and the control', async () => {
    libraryData = [TABLE, BETA]
    await listenInstallEvents()
    act(() => RouteStore.setState({ route: { id: 'library', slug: 'beta-slug' } }))
    render(<LibraryPage />)
    expect(rows('Not installed')).toEqual(['Table', 'Beta Tool'])
    expect(within(panel()).getByRole('button', { name: 'Install' })).toBeInTheDocument()

    // The installation as the install action and the launcher's events drive the store.
    act(() => InstallsStore.getState().set('beta', { toolTitle: 'Beta Tool', version: '1.0.0', state: 'running' }))
    await act(() => fake.emit('download://progress', { tool_id: 'beta', downloaded: 512, total: 1024, speed_bps: 0, state: 'running' }))
    expect(within(panel()).getByText('50%')).toBeInTheDocument()
    await act(() => fake.emit('download://done', { tool_id: 'beta', archive_path: '/t/beta/1.0.0/install', sha256: 'ab' }))
    act(() => InstallsStore.getState().setManifest('beta', manifest('beta', '1.0.0')))
    expect(rows('Installed')).toEqual(['Beta Tool'])
    expect(rows('Not installed')).toEqual(['Table'])
    expect(within(panel()).getByRole('button', { name: 'Launch' })).toBeEnabled()
    expect(within(panel()).getByText('Size').nextSibling).toHaveTextContent('3.0 MB')

    await act(() => fake.emit('launch://start', { tool_id: 'beta', pid: 42 }))
    expect(within(group('Installed')).getByRole('img', { name: 'Running' })).toBeInTheDocument()
    expect(within(panel()).getByRole('button', { name: 'Running' })).toBeDisabled()
    await act(() => fake.emit('launch://exit', { tool_id: 'beta', pid: 42, exit_code: 0, playtime_ms: 10 }))
    expect(within(group('Installed')).queryByRole('img', { name: 'Running' })).toBeNull()
    expect(within(panel()).getByRole('button', { name: 'Launch' })).toBeEnabled()
  })

  it('a double-click on "Launch" starts the tool once: busy until the launcher answers, then running, and no "already running"', async () => {
    libraryData = [BETA]
    await listenInstallEvents()
    act(() => InstallsStore.getState().setManifest('beta', manifest('beta', '1.0.0')))
    act(() => RouteStore.setState({ route: { id: 'library', slug: 'beta-slug' } }))
    // The launcher starts the tool and answers a little later; a second start of a running tool it refuses.
    let answer: () => void = () => {}
    fake.answer('launch_tool', () => {
      if (fake.callsOf('launch_tool').length > 1) throw 'already running'
      return new Promise((resolve) => (answer = () => resolve(42)))
    })
    render(<LibraryPage />)
    const launch = within(panel()).getByRole('button', { name: 'Launch' })
    await userEvent.dblClick(launch)
    await waitFor(() => expect(fake.callsOf('launch_tool')).toHaveLength(1))
    expect(launch).toBeDisabled()
    expect(launch).toHaveAttribute('aria-busy', 'true')
    await act(() => fake.emit('launch://start', { tool_id: 'beta', pid: 42 }))
    await act(async () => answer())
    expect(within(panel()).getByRole('button', { name: 'Running' })).toBeDisabled()
    expect(fake.callsOf('launch_tool')).toHaveLength(1)
    expect(screen.queryByRole('alert')).toBeNull()
  })
})
