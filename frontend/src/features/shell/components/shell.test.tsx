// The header, its buttons, the panels and the search panel as the user sees them.
import { writeFileSync } from 'node:fs'
import path from 'node:path'
import { act, render, screen, waitFor, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeLauncher, fail } from '../../../../tests/rig/fakeLauncher'
import { quietBackendClient } from '../../../testing/backendClient'
import type { DownloadEntry } from './HeaderButtons'
import type { SearchTool } from './SearchPanel'

// The header's behaviour only: the settings panel's own parts (and the backend client they start) are tested with it.
vi.mock('../settings/components/SettingsPanel', () => ({ SettingsPanel: () => <div role="dialog" aria-label="Settings" /> }))

// The shell's modules create the backend client on import: that happens against a bridge, before the tests.
await quietBackendClient()
const { PanelStore, RouteStore } = await import('../stores/navigation')
const { AppShell } = await import('./AppShell')
const { accountInitial, cartLabel, CartButton, downloadPercent, DownloadsButton } = await import('./HeaderButtons')
const { moveSelection, SearchPanel } = await import('./SearchPanel')
const { LauncherUpdateController, LauncherUpdateOverlay } = await import('./LauncherUpdate')
const { checkLauncherUpdate, resetLauncherUpdateForTests } = await import('../api/launcherUpdate')
const { InstallsStore, resetInstallsForTests } = await import('../../library/stores')
const { ParentalLockStore } = await import('../stores/parentalLock')

let fake: FakeLauncher
beforeEach(() => {
  fake = new FakeLauncher()
  window.__TANVO_IPC__ = fake.bridge()
  PanelStore.setState({ open: null })
  RouteStore.setState({ route: { id: 'store' } })
})
afterEach(() => fake.close())

const dl = (state: string, downloaded: number, total: number | null): DownloadEntry => ({ state, downloaded, total })

describe('header values', () => {
  const percents: Array<[string, DownloadEntry[], number | null]> = [
    ['nothing queued or running', [dl('done', 5, 10), dl('failed', 1, 2)], null],
    ['one running of unknown total', [dl('running', 500, null)], 0],
    ['half done', [dl('running', 50, 100)], 50],
    ['two summed, finished ones ignored', [dl('queued', 0, 100), dl('running', 100, 300), dl('done', 10, 10)], 25],
    ['rounded', [dl('running', 1, 3)], 33],
    ['capped at 100', [dl('running', 150, 100)], 100],
  ]
  it.each(percents)('downloads: %s', (_n, entries, value) => expect(downloadPercent(entries)).toBe(value))

  it('the downloads button shows a progress circle only while downloads run', () => {
    const { rerender } = render(<DownloadsButton entries={[]} />)
    expect(screen.getByRole('button', { name: 'Downloads' })).toHaveAttribute('title', 'Downloads')
    expect(screen.queryByTestId('download-progress')).toBeNull()
    rerender(<DownloadsButton entries={[dl('running', 1, 4)]} />)
    expect(screen.getByRole('button', { name: 'Downloads, 25%' })).toHaveAttribute('title', 'Downloads')
    expect(screen.getByTestId('download-progress')).toBeInTheDocument()
  })

  const carts: Array<[number, string]> = [
    [0, 'Cart'],
    [1, 'Cart, 1 item'],
    [2, 'Cart, 2 items'],
    [11, 'Cart, 11 items'],
  ]
  it.each(carts)('cart with %i: %s', (count, label) => {
    expect(cartLabel(count)).toBe(label)
    render(<CartButton count={count} />)
    expect(screen.getByRole('button', { name: label })).toHaveAttribute('title', 'Cart')
  })

  const initials: Array<[string | null, string]> = [
    ['jane', 'J'],
    ['Élodie', 'É'],
    ['😀x', '😀'],
    [null, '?'],
    ['', '?'],
  ]
  it.each(initials)('account initial of %j is %s', (name, initial) => expect(accountInitial(name)).toBe(initial))
})

describe('shell', () => {
  it('Ctrl+K and Cmd+K (also with Shift) open the search and keep it open', async () => {
    const user = userEvent.setup()
    render(<AppShell />)
    for (const keys of ['{Control>}k{/Control}', '{Meta>}K{/Meta}', '{Control>}{Shift>}K{/Shift}{/Control}']) {
      act(() => PanelStore.getState().close())
      await user.keyboard(keys)
      expect(screen.getByRole('dialog', { name: 'Search' })).toBeInTheDocument()
      await user.keyboard('{Control>}k{/Control}')
      expect(screen.getByRole('dialog', { name: 'Search' })).toBeInTheDocument()
    }
  })

  it('settings toggles, account only opens, Escape closes, expanded state follows', async () => {
    const user = userEvent.setup()
    render(<AppShell username="jane" />)
    const settings = screen.getByRole('button', { name: 'Settings' })
    const account = screen.getByRole('button', { name: 'Account' })
    expect(account).toHaveAttribute('title', 'jane')
    await user.click(settings)
    // The settings panel is loaded when first opened.
    expect(await screen.findByRole('dialog', { name: 'Settings' })).toBeInTheDocument()
    expect(settings).toHaveAttribute('aria-expanded', 'true')
    await user.click(account)
    expect(screen.getByRole('dialog', { name: 'Settings' })).toBeInTheDocument()
    await user.keyboard('{Escape}')
    expect(screen.queryByRole('dialog', { name: 'Settings' })).toBeNull()
    expect(settings).toHaveAttribute('aria-expanded', 'false')
    await user.click(screen.getByRole('button', { name: 'Cart' }))
    expect(screen.getByRole('complementary', { name: 'Cart' })).toBeInTheDocument()
    await user.click(screen.getByRole('button', { name: 'Cart' }))
    expect(screen.queryByRole('complementary', { name: 'Cart' })).toBeNull()
  })

  it('marks the current area; a product page from the library stays in Library', async () => {
    render(<AppShell />)
    const nav = screen.getByRole('navigation', { name: 'Areas' })
    const current = () => within(nav).getByRole('button', { current: 'page' }).textContent
    expect(current()).toBe('Store')
    act(() => RouteStore.getState().navigate({ id: 'detail', slug: 'x', from: 'library' }))
    expect(current()).toBe('Library')
    act(() => RouteStore.getState().navigate({ id: 'detail', slug: 'x', from: 'store' }))
    expect(current()).toBe('Store')
    await userEvent.click(within(nav).getByRole('button', { name: 'Library' }))
    expect(RouteStore.getState().route).toEqual({ id: 'library' })
  })

  it('sends the user name to the tray at mount and when it changes', async () => {
    const { rerender } = render(<AppShell username="jane" />)
    rerender(<AppShell username={null} />)
    await new Promise((r) => setTimeout(r, 0))
    expect(fake.callsOf('set_tray_user').map((c) => c.args)).toEqual([{ name: 'jane' }, { name: null }])
  })

  it('the window buttons read the maximized state again after a resize', async () => {
    render(<AppShell />)
    expect(await screen.findByRole('button', { name: 'Maximize' })).toHaveAttribute('tabindex', '-1')
    await userEvent.click(screen.getByRole('button', { name: 'Maximize' }))
    expect(fake.window.maximized).toBe(true)
    await act(() => fake.emit('window://resized', { width: 1920, height: 1080 }))
    expect(await screen.findByRole('button', { name: 'Restore' })).toBeInTheDocument()
    await userEvent.click(screen.getByRole('button', { name: 'Close' }))
    expect(fake.window.visible).toBe(false)
  })
})

describe('search panel', () => {
  const tools: SearchTool[] = ['Alpha', 'Beta', 'Gamma', 'Delta', 'Epsilon'].map((t) => ({ id: t.toLowerCase(), slug: t.toLowerCase(), title: t }))
  const store: SearchTool[] = [
    { id: 'alpha', slug: 'alpha', title: 'Alpha', hint: '€1.00' },
    { id: 'alphabet', slug: 'alphabet', title: 'Alphabet', hint: '€4.99' },
  ]
  const options = () => screen.queryAllByRole('option').map((o) => o.textContent)

  it.each([
    ['', ['AlphaLibrary', 'BetaLibrary', 'GammaLibrary', 'DeltaLibrary', 'Open settings', 'Show downloads', 'Open cart']],
    ['cart', ['Open cart']],
    ['alp', ['AlphaLibrary', 'Alphabet€4.99']],
    ['  ALPHA ', ['AlphaLibrary', 'Alphabet€4.99']],
  ])('query %j shows %j', async (query, expected) => {
    render(<SearchPanel library={tools} useResults={(q) => store.filter((t) => q && t.title.toLowerCase().includes(q.toLowerCase()))} />)
    if (query) await userEvent.type(screen.getByRole('combobox'), query)
    expect(options()).toEqual(expected)
  })

  it('names each group once and shows the no-result text with the untrimmed query', async () => {
    render(<SearchPanel library={tools} />)
    expect(screen.getByText('Your library')).toBeInTheDocument()
    expect(screen.getByText('Actions')).toBeInTheDocument()
    expect(screen.queryByText('Store')).toBeNull()
    await userEvent.type(screen.getByRole('combobox'), ' zz ')
    expect(screen.getByText('No results for " zz "')).toBeInTheDocument()
  })

  it('arrows wrap, Enter chooses and a navigation closes the panel', async () => {
    const user = userEvent.setup()
    PanelStore.setState({ open: 'search' })
    render(<SearchPanel library={tools} />)
    const input = screen.getByRole('combobox')
    expect(input).toHaveFocus()
    await user.keyboard('{ArrowUp}')
    expect(screen.getByRole('option', { selected: true })).toHaveTextContent('Open cart')
    await user.keyboard('{ArrowDown}')
    expect(screen.getByRole('option', { selected: true })).toHaveTextContent('Alpha')
    await user.keyboard('{ArrowDown}{Enter}')
    expect(RouteStore.getState().route).toEqual({ id: 'library', slug: 'beta' })
    expect(PanelStore.getState().open).toBeNull()
  })

  // Library: an unrated tool and one rated 16; store: tools rated 0, 12 and 16.
  it.each([
    ['not loaded yet: only unrated and 0', { ready: false, config: null, unlocked: false }, ['Unrated', 'Zero']],
    ['locked at 12', { ready: true, config: { pinHash: 'h', salt: 's', maxAge: 12 as const }, unlocked: false }, ['Unrated', 'Zero', 'Twelve']],
    ['unlocked', { ready: true, config: { pinHash: 'h', salt: 's', maxAge: 12 as const }, unlocked: true }, ['Unrated', 'Mature', 'Zero', 'Twelve', 'Sixteen']],
    ['off', { ready: true, config: null, unlocked: false }, ['Unrated', 'Mature', 'Zero', 'Twelve', 'Sixteen']],
  ])('filters library and store results by the age limit: %s', async (_n, lock, titles) => {
    ParentalLockStore.setState(lock)
    const library: SearchTool[] = [
      { id: 'u', slug: 'u', title: 'Unrated' },
      { id: 'm', slug: 'm', title: 'Mature', age_rating: 16 },
    ]
    const results: SearchTool[] = [
      { id: 'z', slug: 'z', title: 'Zero', age_rating: 0 },
      { id: 't', slug: 't', title: 'Twelve', age_rating: 12 },
      { id: 's', slug: 's', title: 'Sixteen', age_rating: 16 },
    ]
    render(<SearchPanel library={library} useResults={(q) => (q ? results : [])} />)
    await userEvent.type(screen.getByRole('combobox'), 'e')
    const tools = screen.queryAllByRole('option').filter((o) => !o.querySelector('[data-icon]'))
    expect(tools.map((o) => o.querySelector('span')!.textContent)).toEqual(titles)
  })

  const moves: Array<[number, number, number, number]> = [
    [0, -1, 7, 6],
    [6, 1, 7, 0],
    [2, 1, 7, 3],
    [0, 1, 0, 0],
  ]
  it.each(moves)('moveSelection(%i, %i, %i) = %i', (s, d, n, out) => expect(moveSelection(s, d, n)).toBe(out))
})

describe('update overlay', () => {
  it.each([
    ['countdown', 'alertdialog', 'Tanvo Launcher 1.2.0 is ready'],
    ['installing', 'alertdialog', 'Updating Tanvo Launcher to 1.2.0...'],
    ['notify', 'status', 'Tanvo Launcher 1.2.0 is available'],
  ] as const)('plan %s shows a %s with %j', (plan, role, text) => {
    render(<LauncherUpdateOverlay version="1.2.0" plan={plan} onInstall={() => {}} onPostpone={() => {}} onDismiss={() => {}} />)
    expect(screen.getByRole(role)).toHaveTextContent(text)
  })
})

describe('update controller', () => {
  const offered = { rid: 7, currentVersion: '0.2.36', version: '0.3.0', date: null, body: null }
  beforeEach(() => {
    resetLauncherUpdateForTests()
    resetInstallsForTests()
    fake.answer('plugin:updater|download_and_install', null)
  })
  afterEach(() => vi.useRealTimers())

  /** The controller with `autoUpdateLauncher` as given; resolves once its first offer is on screen. */
  async function showOffer(autoUpdate: boolean, checks: unknown[]) {
    writeFileSync(path.join(fake.dataDir, 'settings.json'), JSON.stringify({ autoUpdateLauncher: autoUpdate }))
    let n = 0
    fake.answer('plugin:updater|check', () => checks[Math.min(n++, checks.length - 1)])
    render(<LauncherUpdateController />)
    await screen.findByText(autoUpdate ? 'Tanvo Launcher 0.3.0 is ready' : 'Tanvo Launcher 0.3.0 is available')
  }

  it.each<[string, unknown]>([
    ['a later check found none', null],
    ['a later check found a newer release', { ...offered, rid: 8, version: '0.4.0' }],
  ])('"Install now" installs the release on screen when %s', async (_n, later) => {
    await showOffer(false, [offered, later])
    // Another check (the settings panel's, or the next round) answers differently after the card was shown.
    await checkLauncherUpdate()
    await userEvent.click(screen.getByRole('button', { name: 'Install now' }))
    await waitFor(() => expect(fake.callsOf('plugin:process|restart')).toHaveLength(1))
    expect(fake.callsOf('plugin:updater|download_and_install').map((c) => c.args)).toEqual([{ rid: 7 }])
  })

  it('an offer that can no longer be installed leaves the updating layer with the reason and the controls', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    await showOffer(true, [offered])
    fake.answer('plugin:updater|download_and_install', fail('resource id 7 is invalid'))
    await userEvent.click(screen.getByRole('button', { name: 'Install now' }))
    const card = await screen.findByRole('status')
    expect(within(card).getByRole('alert')).toHaveTextContent('The update could not be installed. Please try again later.')
    expect(screen.queryByRole('alertdialog')).toBeNull()
    expect(within(card).getByRole('button', { name: 'Install now' })).toBeEnabled()
    expect(within(card).getByRole('button', { name: 'Later' })).toBeEnabled()
    expect(error).toHaveBeenCalledWith('[launcher] update install failed:', expect.objectContaining({ message: 'resource id 7 is invalid' }))
    expect(fake.callsOf('plugin:process|restart')).toEqual([])
  })

  it('no countdown runs while a started tool runs; it starts again at 10 once the last one ended', async () => {
    InstallsStore.getState().setRunning('hello-tanvo', true)
    writeFileSync(path.join(fake.dataDir, 'settings.json'), JSON.stringify({}))
    fake.answer('plugin:updater|check', offered)
    render(<LauncherUpdateController />)
    const card = await screen.findByRole('status')
    expect(card).toHaveTextContent('Tanvo Launcher 0.3.0 is available')
    expect(card).toHaveTextContent('It installs once your running tools have closed.')
    vi.useFakeTimers()
    await act(async () => vi.advanceTimersByTime(30_000))
    expect(screen.queryByRole('alertdialog')).toBeNull()
    act(() => InstallsStore.getState().setRunning('hello-tanvo', false))
    expect(screen.getByRole('alertdialog')).toHaveTextContent('It installs in 10 seconds')
    // A tool started during the countdown stops it at once.
    await act(async () => vi.advanceTimersByTime(4_000))
    act(() => InstallsStore.getState().setRunning('demo-sketch', true))
    await act(async () => vi.advanceTimersByTime(30_000))
    expect(fake.callsOf('plugin:updater|download_and_install')).toEqual([])
    act(() => InstallsStore.getState().setRunning('demo-sketch', false))
    expect(screen.getByRole('alertdialog')).toHaveTextContent('It installs in 10 seconds')
    for (let i = 0; i < 10; i++) await act(async () => vi.advanceTimersByTime(1_000))
    vi.useRealTimers()
    await waitFor(() => expect(fake.callsOf('plugin:updater|download_and_install').map((c) => c.args)).toEqual([{ rid: 7 }]))
  })
})
