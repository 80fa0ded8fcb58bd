// The settings panel against a fake launcher with real settings files: defaults, saving key by key, the folder
// chooser, start at login, the update check, effects, and the removal of all local data with its order of steps.
import { readFileSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { act, render, screen, waitFor, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeLauncher, fail } from '../../../../tests/rig/fakeLauncher'
import { forgetSettingsHandles } from '../../../lib/settingsFile'
import { sendClientLog, setReportsEnabled } from '../api/clientLog'
import { checkLauncherUpdate, resetLauncherUpdateForTests } from '../api/launcherUpdate'
import { EffectsStore } from '../stores/effects'
import { ParentalLockStore } from '../stores/parentalLock'
import { removeAllLocalData } from './api/removeAllLocalData'
import { RemoveDataLayer } from './components/RemoveDataSection'
import { SETTINGS_SECTIONS, SettingsPanel } from './components/SettingsPanel'
import { RemoveDataStore } from './stores/removeData'

// Steps outside the launcher's bridge write into the same log as the bridge calls, so one list shows the order.
const order: string[] = []
let signOutFails = false
vi.mock('../../account/client/device', () => ({
  releaseDevice: async () => void order.push('releaseDevice'),
}))
vi.mock('../../account/client/backendClient', () => ({
  backendClient: {
    auth: {
      signOut: async ({ scope }: { scope: string }) => {
        order.push(`signOut ${scope}`)
        if (signOutFails) throw new Error('offline')
        return { error: null }
      },
    },
  },
  clearStoredSession: async () => void order.push('clearStoredSession'),
}))
vi.mock('../../catalogue/api/hooks', () => ({ useUserProfile: () => ({ data: { username: 'jane' }, loading: false, error: null, reload() {} }) }))
vi.mock('../../account/components/TwoFactor', () => ({ TwoFactorSetting: () => <p>Two-factor setting</p> }))

let fake: FakeLauncher
let settingsFails: string | null

function start(settings?: Record<string, unknown>) {
  if (settings) writeFileSync(path.join(fake.dataDir, 'settings.json'), JSON.stringify(settings))
  window.__TANVO_IPC__ = {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === 'plugin:store|load' && args.path === 'settings.json' && settingsFails) throw settingsFails
      order.push(cmd === 'plugin:sql|execute' ? `${cmd} ${String(args.query)}` : cmd)
      if (cmd === 'plugin:webview|clear_all_browsing_data') order.push(`localStorage ${localStorage.length}`)
      return fake.invoke(cmd, args)
    },
    listen: fake.bridge().listen,
  }
}

beforeEach(() => {
  fake = new FakeLauncher({ script: { default_install_root: '/home/u/.local/share/tanvo/tools' } })
  order.length = 0
  signOutFails = false
  settingsFails = null
  forgetSettingsHandles()
  resetLauncherUpdateForTests()
  RemoveDataStore.setState({ state: 'idle', shown: 0 })
  EffectsStore.setState({ user: null, prefers: false, auto: false, ready: true })
  ParentalLockStore.setState({ ready: true, config: null, unlocked: false })
})
afterEach(() => fake.close())

/** What a failed launcher call rejects with: an error whose message is the launcher's text. */
const ipcError = (message: string) => expect.objectContaining({ message })
const settingsFile = () => JSON.parse(readFileSync(path.join(fake.dataDir, 'settings.json'), 'utf8')) as Record<string, unknown>
const sw = (name: string) => screen.getByRole('switch', { name })
const field = () => screen.getByRole('textbox', { name: 'Install location' })
const SWITCHES = ['Start at login', 'Install launcher updates automatically', 'Auto-update tools', 'Send error reports to Tanvo', 'Reduce visual effects']

async function openPanel(settings?: Record<string, unknown>) {
  start(settings)
  const onClose = vi.fn()
  render(<SettingsPanel onClose={onClose} />)
  await waitFor(() => expect(field()).toBeEnabled())
  await waitFor(() => expect(sw('Start at login')).toBeEnabled())
  return onClose
}

describe('opening', () => {
  it('a fresh install: launcher updates on, tool updates off, reports on, empty location with the default root', async () => {
    await openPanel()
    expect(field()).toHaveValue('')
    await waitFor(() => expect(field()).toHaveAttribute('placeholder', '/home/u/.local/share/tanvo/tools'))
    expect(SWITCHES.map((n) => sw(n).getAttribute('aria-checked'))).toEqual(['false', 'true', 'false', 'true', 'false'])
    expect(screen.getByText('Opens the launcher in the background when you sign in')).toBeInTheDocument()
    expect(screen.queryByText(/Windows/)).toBeNull()
    expect(screen.getByText(/Signed in as/)).toHaveTextContent('Signed in as jane')
    await screen.findByText(/^Tanvo Launcher · v\d/)
    expect(screen.getByText('Updates install automatically')).toBeInTheDocument()
    // Opening reads only: nothing is written.
    expect(order.filter((c) => c === 'plugin:store|save')).toEqual([])
  })

  it('shows the sections in order, in the navigation and in the column', async () => {
    await openPanel()
    const nav = screen.getByRole('navigation', { name: 'Settings sections' })
    expect(within(nav).getAllByRole('button').map((b) => b.textContent)).toEqual([...SETTINGS_SECTIONS])
    const regions = within(screen.getByRole('dialog', { name: 'Settings' })).getAllByRole('region')
    expect(regions.map((r) => r.getAttribute('data-settings-section'))).toEqual([...SETTINGS_SECTIONS])
  })

  it.each<[string, unknown, boolean]>([
    ['null', null, true],
    ['0', 0, true],
    ['a text', 'false', true],
    ['true', true, true],
    ['false', false, false],
  ])('a stored sendErrorReports of %s shows the switch %s', async (_n, value, on) => {
    await openPanel({ sendErrorReports: value })
    expect(sw('Send error reports to Tanvo')).toHaveAttribute('aria-checked', String(on))
  })

  it('stored values show as stored', async () => {
    await openPanel({ install_path: '/mnt/games', autoUpdateTools: true, autoUpdateLauncher: false })
    expect(field()).toHaveValue('/mnt/games')
    await waitFor(() => expect(sw('Install launcher updates automatically')).toHaveAttribute('aria-checked', 'false'))
    expect(sw('Auto-update tools')).toHaveAttribute('aria-checked', 'true')
    expect(screen.getByText('You decide when updates are installed')).toBeInTheDocument()
  })

  it('a settings file that cannot be opened keeps the five settings controls disabled and rejects unhandled', async () => {
    const rejections: unknown[] = []
    const onRejection = (reason: unknown) => rejections.push(reason)
    process.on('unhandledRejection', onRejection)
    try {
      start()
      settingsFails = 'store: permission denied'
      render(<SettingsPanel onClose={() => {}} />)
      await waitFor(() => expect(sw('Start at login')).toBeEnabled())
      await waitFor(() => expect(rejections).toEqual([ipcError('store: permission denied')]))
      expect(field()).toBeDisabled()
      expect(screen.getByRole('button', { name: 'Browse…' })).toBeDisabled()
      for (const n of ['Install launcher updates automatically', 'Auto-update tools', 'Send error reports to Tanvo']) expect(sw(n)).toBeDisabled()
      expect(sw('Reduce visual effects')).toBeEnabled()
    } finally {
      process.off('unhandledRejection', onRejection)
    }
  })

  it('the default root still unknown reads "Default folder"', async () => {
    fake.answer('default_install_root', fail('no data folder'))
    await openPanel()
    expect(field()).toHaveAttribute('placeholder', 'Default folder')
  })
})

describe('install location', () => {
  it('every edit is stored at once; clearing stores the empty text', async () => {
    await openPanel({ install_path: '/a' })
    const user = userEvent.setup()
    await user.type(field(), 'b')
    await waitFor(() => expect(settingsFile().install_path).toBe('/ab'))
    await user.clear(field())
    await waitFor(() => expect(settingsFile().install_path).toBe(''))
  })

  it.each<[string, string, unknown, string]>([
    ['a chosen folder replaces the text', '/old', '/mnt/games', '/mnt/games'],
    ['cancelling keeps it', '/old', null, '/old'],
    ['an empty field opens without a starting folder', '', '/x', '/x'],
  ])('%s', async (_n, before, answer, after) => {
    fake.answer('plugin:dialog|open', answer)
    await openPanel({ install_path: before })
    await userEvent.click(screen.getByRole('button', { name: 'Browse…' }))
    await waitFor(() => expect(field()).toHaveValue(after))
    expect(settingsFile().install_path).toBe(after)
    expect(fake.callsOf('plugin:dialog|open')[0]!.args).toEqual({ directory: true, title: 'Choose install location', ...(before ? { defaultPath: before } : {}) })
  })

  it.each(['games', '~/games', 'games/../x', ' /games'])('the relative location %j is refused on screen and not stored', async (typed) => {
    await openPanel({ install_path: '/old' })
    const user = userEvent.setup()
    await user.clear(field())
    await waitFor(() => expect(settingsFile().install_path).toBe(''))
    await user.type(field(), typed)
    expect(await screen.findByRole('alert')).toHaveTextContent('Enter the full path of a folder, starting with "/". The install location was not changed.')
    expect(field()).toHaveValue(typed)
    expect(settingsFile().install_path).toBe('')
    // A full path is taken again and the text goes.
    await user.clear(field())
    await user.type(field(), '/mnt/games')
    await waitFor(() => expect(settingsFile().install_path).toBe('/mnt/games'))
    expect(screen.queryByRole('alert')).toBeNull()
  })

  it('a failing folder chooser is logged', async () => {
    fake.answer('plugin:dialog|open', fail('no portal'))
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await openPanel({ install_path: '/old' })
    await userEvent.click(screen.getByRole('button', { name: 'Browse…' }))
    await waitFor(() => expect(warn).toHaveBeenCalledWith('folder dialog:', ipcError('no portal')))
    expect(field()).toHaveValue('/old')
  })
})

describe('behaviour switches', () => {
  it.each<[string, string, unknown]>([
    ['Install launcher updates automatically', 'autoUpdateLauncher', false],
    ['Auto-update tools', 'autoUpdateTools', true],
    ['Send error reports to Tanvo', 'sendErrorReports', false],
  ])('%s writes %s', async (name, key, value) => {
    await openPanel()
    await userEvent.click(sw(name))
    await waitFor(() => expect(settingsFile()[key]).toBe(value))
    expect(sw(name)).toHaveAttribute('aria-checked', String(value))
  })

  it('the error reports switch turns sending off and on at once', async () => {
    setReportsEnabled(true)
    const sent = vi.fn(async () => new Response(null, { status: 204 }))
    vi.stubGlobal('fetch', sent)
    try {
      await openPanel()
      await userEvent.click(sw('Send error reports to Tanvo'))
      sendClientLog('error', 'while off')
      expect(sent).not.toHaveBeenCalled()
      await userEvent.click(sw('Send error reports to Tanvo'))
      sendClientLog('error', 'while on')
      expect(sent).toHaveBeenCalledTimes(1)
    } finally {
      vi.unstubAllGlobals()
      setReportsEnabled(true)
    }
  })

  it('a failed save keeps the new value on screen and is logged with its key', async () => {
    await openPanel()
    fake.answer('plugin:store|save', fail('disk full'))
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await userEvent.click(sw('Auto-update tools'))
    await waitFor(() => expect(warn).toHaveBeenCalledWith('save autoUpdateTools:', ipcError('disk full')))
    expect(sw('Auto-update tools')).toHaveAttribute('aria-checked', 'true')
  })

  it('start at login turns the autostart entry on and off; a failure keeps the switch', async () => {
    await openPanel()
    await userEvent.click(sw('Start at login'))
    await waitFor(() => expect(sw('Start at login')).toHaveAttribute('aria-checked', 'true'))
    expect(fake.autostart).toBe(true)
    fake.answer('plugin:autostart|disable', fail('no autostart folder'))
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await userEvent.click(sw('Start at login'))
    await waitFor(() => expect(warn).toHaveBeenCalledWith('autostart toggle:', ipcError('no autostart folder')))
    expect(sw('Start at login')).toHaveAttribute('aria-checked', 'true')
  })

  it('start at login stays disabled while the autostart state is unknown', async () => {
    fake.answer('plugin:autostart|is_enabled', fail('no autostart'))
    start()
    render(<SettingsPanel onClose={() => {}} />)
    await waitFor(() => expect(field()).toBeEnabled())
    expect(sw('Start at login')).toBeDisabled()
  })

  it.each<[string, { user: boolean | null; prefers: boolean; auto: boolean }, boolean, string]>([
    ['no choice, system prefers reduced motion', { user: null, prefers: true, auto: false }, true, 'On because your system prefers reduced motion'],
    ['no choice, slow rendering', { user: null, prefers: false, auto: true }, true, 'On because rendering was slow on this device'],
    ['an explicit off beats the system', { user: false, prefers: true, auto: true }, false, 'Turns off motion and the glass blur'],
    ['an explicit on', { user: true, prefers: false, auto: false }, true, 'Turns off motion and the glass blur'],
    ['nothing', { user: null, prefers: false, auto: false }, false, 'Turns off motion and the glass blur'],
  ])('reduce visual effects: %s', async (_n, state, on, description) => {
    EffectsStore.setState(state)
    await openPanel()
    expect(sw('Reduce visual effects')).toHaveAttribute('aria-checked', String(on))
    expect(screen.getByText(description)).toBeInTheDocument()
    await userEvent.click(sw('Reduce visual effects'))
    expect(EffectsStore.getState().user).toBe(!on)
    await waitFor(() => expect(settingsFile().reduceEffects).toBe(!on))
  })
})

describe('launcher update', () => {
  const update = { rid: 7, currentVersion: '0.2.0', version: '0.3.0', date: null, body: 'Line one\nLine two' }
  const check = (answers: unknown[]) => {
    let n = 0
    fake.answer('plugin:updater|check', () => answers[Math.min(n++, answers.length - 1)])
  }

  it.each<[string, unknown, string]>([
    ['no update', null, "You're up to date."],
    ['a failed check', fail('feed down'), 'Update check failed. Please try again.'],
  ])('the automatic check shows nothing; pressing the button after %s shows the result', async (_n, answer, text) => {
    check([answer, answer])
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    await openPanel()
    await waitFor(() => expect(fake.callsOf('plugin:updater|check')).toHaveLength(1))
    expect(screen.queryByText(text)).toBeNull()
    await userEvent.click(screen.getByRole('button', { name: 'Check for updates' }))
    await screen.findByText(text)
    expect(screen.getByRole('button', { name: 'Check for updates' })).toBeEnabled()
  })

  it('an update found by pressing the button replaces it with the offer', async () => {
    check([null, update])
    await openPanel()
    await waitFor(() => expect(fake.callsOf('plugin:updater|check')).toHaveLength(1))
    await userEvent.click(screen.getByRole('button', { name: 'Check for updates' }))
    await screen.findByText('Update available: v0.3.0')
    expect(screen.queryByRole('button', { name: 'Check for updates' })).toBeNull()
    expect(screen.getByText(/Line one/)).toHaveTextContent('Line one Line two')
    expect(screen.queryByText("You're up to date.")).toBeNull()
  })

  it('reads "Checking…" and is disabled while the check runs', async () => {
    let release!: (v: unknown) => void
    let n = 0
    fake.answer('plugin:updater|check', () => (n++ === 0 ? null : new Promise((r) => (release = r))))
    await openPanel()
    await waitFor(() => expect(n).toBe(1))
    await userEvent.click(screen.getByRole('button', { name: 'Check for updates' }))
    expect(screen.getByRole('button', { name: 'Checking…' })).toBeDisabled()
    await act(async () => release(null))
    await screen.findByText("You're up to date.")
  })

  it('a failed installation is logged and the button can be pressed again', async () => {
    check([update])
    fake.answer('plugin:updater|download_and_install', fail('signature mismatch'))
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await openPanel()
    await userEvent.click(await screen.findByRole('button', { name: 'Install now & restart' }))
    await waitFor(() => expect(warn).toHaveBeenCalledWith('update install:', ipcError('signature mismatch')))
    expect(screen.getByRole('button', { name: 'Install now & restart' })).toBeEnabled()
    expect(screen.getByRole('alert')).toHaveTextContent('The downloaded update did not pass its signature check, so nothing was installed. Please try again later.')
    expect(fake.callsOf('plugin:process|restart')).toEqual([])
  })

  it.each<[string, unknown]>([
    ['a later check found none', null],
    ['a later check found a newer release', { ...update, rid: 8, version: '0.4.0' }],
  ])('"Install now & restart" installs the release shown when %s', async (_n, later) => {
    check([update, later])
    fake.answer('plugin:updater|download_and_install', null)
    await openPanel()
    await screen.findByText('Update available: v0.3.0')
    // The update overlay's next round checks again while the panel is open.
    await checkLauncherUpdate()
    await userEvent.click(screen.getByRole('button', { name: 'Install now & restart' }))
    await waitFor(() => expect(fake.callsOf('plugin:process|restart')).toHaveLength(1))
    expect(fake.callsOf('plugin:updater|download_and_install').map((c) => c.args)).toEqual([{ rid: 7 }])
  })
})

describe('removing all local data', () => {
  const STEPS = [
    'releaseDevice',
    'signOut local',
    'clearStoredSession',
    'plugin:sql|load',
    'plugin:sql|execute DELETE FROM cache',
    'plugin:sql|execute DELETE FROM tool_opens',
    'plugin:sql|close',
    'plugin:webview|clear_all_browsing_data',
    'localStorage 0',
    'plugin:autostart|disable',
    'remove_local_data',
  ]

  it('runs its steps in order and returns what could not be removed', async () => {
    start()
    localStorage.setItem('tanvo-owned-toolids', '{"ids":["a"]}')
    // Tables that exist lose their rows; tables never created are skipped.
    const db = (await fake.invoke('plugin:sql|load', { db: 'sqlite:launcher.db' })) as string
    await fake.invoke('plugin:sql|execute', { db, query: 'CREATE TABLE cache (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL)', values: [] })
    await fake.invoke('plugin:sql|execute', { db, query: "INSERT INTO cache VALUES ('library:u', '[]', 1)", values: [] })
    fake.answer('remove_local_data', ['/data/logs: busy'])
    signOutFails = true
    expect(await removeAllLocalData()).toEqual(['/data/logs: busy'])
    expect(order).toEqual(STEPS)
    const again = (await fake.invoke('plugin:sql|load', { db: 'sqlite:launcher.db' })) as string
    expect(await fake.invoke('plugin:sql|select', { db: again, query: 'SELECT COUNT(*) AS n FROM cache', values: [] })).toEqual([{ n: 0 }])
  })

  it.each<[string, Record<string, unknown>]>([
    ['the database cannot be opened', { 'plugin:sql|load': fail('disk I/O error') }],
    ['remove_local_data fails', { remove_local_data: fail('no data folder') }],
  ])('fails as a whole when %s', async (_n, answers) => {
    start()
    for (const [cmd, a] of Object.entries(answers)) fake.answer(cmd as 'remove_local_data', a)
    await expect(removeAllLocalData()).rejects.toBeTruthy()
  })

  it('a failure to clear browsing data or to disable autostart does not stop it', async () => {
    start()
    fake.answer('plugin:webview|clear_all_browsing_data', fail('no webview')).answer('plugin:autostart|disable', fail('no entry')).answer('remove_local_data', [])
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(await removeAllLocalData()).toEqual([])
    expect(warn).toHaveBeenCalledWith('clear browsing data:', ipcError('no webview'))
  })

  async function confirmRemoval() {
    await openPanel()
    const section = screen.getByRole('region', { name: 'Remove all data' })
    expect(within(section).getByText(/The launcher closes afterwards\. Your purchases stay in your Tanvo account\./)).toBeInTheDocument()
    await userEvent.click(within(section).getByRole('button', { name: 'Remove all data' }))
    within(section).getByText('Remove all data and apps from this computer?')
    return section
  }

  it('cancel goes back without removing anything', async () => {
    const section = await confirmRemoval()
    await userEvent.click(within(section).getByRole('button', { name: 'Cancel' }))
    expect(within(section).getByRole('button', { name: 'Remove all data' })).toBeInTheDocument()
    expect(fake.callsOf('remove_local_data')).toEqual([])
  })

  it('everything removed: the launcher exits with status 0', async () => {
    fake.answer('remove_local_data', [])
    const section = await confirmRemoval()
    await userEvent.click(within(section).getByRole('button', { name: 'Remove all data' }))
    await waitFor(() => expect(fake.callsOf('plugin:process|exit').map((c) => c.args)).toEqual([{ code: 0 }]))
    expect(order.slice(-2)).toEqual(['remove_local_data', 'plugin:process|exit'])
    expect(within(section).getByText('Removing data...')).toBeInTheDocument()
  })

  it.each<[string, unknown, string[]]>([
    ['paths that stayed are listed', ['/home/u/.local/share/tanvo/tools/a: busy', 'b: permission denied'], ['/home/u/.local/share/tanvo/tools/a: busy', 'b: permission denied']],
    ['a failed removal shows its message as the only line', fail('no data folder'), ['no data folder']],
  ])('%s, and the launcher stays open until "Close launcher"', async (_n, answer, lines) => {
    fake.answer('remove_local_data', answer)
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const section = await confirmRemoval()
    await userEvent.click(within(section).getByRole('button', { name: 'Remove all data' }))
    await within(section).findByText('Some files could not be removed. Close the launcher and delete them by hand:')
    const list = within(section).getByRole('list', { name: 'Files that could not be removed' })
    expect(within(list).getAllByRole('listitem').map((li) => li.textContent)).toEqual(lines)
    expect(error).toHaveBeenCalledWith('[launcher] remove all data incomplete:', lines.join('; '))
    expect(fake.callsOf('plugin:process|exit')).toEqual([])
    await userEvent.click(within(section).getByRole('button', { name: 'Close launcher' }))
    await waitFor(() => expect(fake.callsOf('plugin:process|exit').map((c) => c.args)).toEqual([{ code: 0 }]))
  })

  it('when the panel went with the session, the window-wide layer shows the outcome', async () => {
    start()
    RemoveDataStore.setState({ state: { failed: ['x: busy'] } })
    render(<RemoveDataLayer />)
    const layer = screen.getByRole('alertdialog', { name: 'Remove all data' })
    expect(within(layer).getByText('x: busy')).toBeInTheDocument()
    await userEvent.click(within(layer).getByRole('button', { name: 'Close launcher' }))
    await waitFor(() => expect(fake.callsOf('plugin:process|exit').map((c) => c.args)).toEqual([{ code: 0 }]))
  })

  it('the layer stays away while the panel shows the outcome', async () => {
    await openPanel()
    render(<RemoveDataLayer />)
    act(() => RemoveDataStore.setState({ state: 'running' }))
    expect(screen.queryByRole('alertdialog')).toBeNull()
    expect(screen.getByText('Removing data...')).toBeInTheDocument()
  })
})

it('the backdrop and the close button close the panel', async () => {
  const onClose = await openPanel()
  await userEvent.click(screen.getByRole('button', { name: 'Close' }))
  await userEvent.click(screen.getByTestId('panel-backdrop'))
  expect(onClose).toHaveBeenCalledTimes(2)
})
