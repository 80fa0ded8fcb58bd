// The tool actions controller and its notices on screen, against the test bridge: the protection prompt, the
// quit check under a controlled clock, uninstall confirmation, install progress and the library note.
import { act, render, screen } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeLauncher, fail } from '../../../../tests/rig/fakeLauncher'
import { Button } from '../../../components'
import { forgetToolOpensConnection } from '../../catalogue'
import { InstallsStore, listenInstallEvents, resetInstallsForTests } from '../stores/installs'
import type { ActionTool } from '../types'
import { InstallProgress, libraryNote, QUIT_AT_START_MESSAGE, QUIT_CHECK_MS, ToolActionNotices, useToolActions } from './ToolActions'

let fake: FakeLauncher
const tool: ActionTool = { id: 'beta-tool', slug: 'beta', title: 'Beta Tool', version: '1.2' }
const manifest = (version = '1.0.0') => ({ tool_id: 'beta-tool', version, size_bytes: 3, install_dir: '/t', installed_at: 1, files: [] })
const protection = 'Network protection for beta is not set up because the administrator password prompt was cancelled. The app does not start without it.'

// A minimal screen over the controller, as the library panel and the product page use it.
function Harness({ of = tool }: { of?: ActionTool | null }) {
  const actions = useToolActions(of)
  return (
    <div>
      {actions.downloading ? (
        <InstallProgress actions={actions} />
      ) : actions.running ? (
        <Button disabled>Running</Button>
      ) : actions.installed ? (
        <Button onClick={() => void actions.handleLaunch()}>Launch</Button>
      ) : (
        <Button onClick={() => void actions.handleInstall()}>Install</Button>
      )}
      {actions.updateAvailable && <span>Update ready</span>}
      {actions.installed && <Button onClick={() => actions.setConfirmUninstall(true)}>Remove</Button>}
      <ToolActionNotices actions={actions} title={of?.title ?? ''} />
    </div>
  )
}

beforeEach(async () => {
  resetInstallsForTests()
  forgetToolOpensConnection()
  fake = new FakeLauncher()
  window.__TANVO_IPC__ = fake.bridge()
  await listenInstallEvents()
})
afterEach(() => {
  vi.useRealTimers()
  fake.close()
})

const installed = (version = '1.0.0') => act(() => InstallsStore.getState().setManifest('beta-tool', manifest(version)))
const startOnLaunch = () =>
  fake.answer('launch_tool', async () => {
    await fake.emit('launch://start', { tool_id: 'beta-tool', pid: 77 })
    return 77
  })

describe('protection prompt', () => {
  it('a refused launch shows the prompt; a failed set-up replaces its text; a working one launches again', async () => {
    const user = userEvent.setup()
    installed()
    fake.answer('launch_tool', fail(`NETWORK_PROTECTION_REQUIRED:${protection}`))
    render(<Harness />)
    await user.click(screen.getByRole('button', { name: 'Launch' }))
    expect(await screen.findByRole('alert')).toHaveTextContent(protection)
    expect(screen.getAllByRole('alert')).toHaveLength(1)

    const refused = 'Tanvo could not turn on network protection for beta (declined). The app does not start without it.'
    fake.answer('setup_network_protection', fail(refused))
    await user.click(screen.getByRole('button', { name: 'Set up protection' }))
    await vi.waitFor(() => expect(screen.getByRole('alert')).toHaveTextContent(refused))
    expect(screen.getByRole('button', { name: 'Set up protection' })).toBeEnabled()
    expect(fake.callsOf('launch_tool')).toHaveLength(1)

    fake.answer('setup_network_protection', null)
    startOnLaunch()
    vi.useFakeTimers({ shouldAdvanceTime: true })
    await user.click(screen.getByRole('button', { name: 'Set up protection' }))
    await vi.waitFor(() => expect(fake.callsOf('launch_tool')).toHaveLength(2))
    // While the launch after the set-up runs the prompt is gone and the tool shows as running.
    await vi.waitFor(() => expect(screen.queryByRole('button', { name: 'Set up protection' })).toBeNull())
    await act(() => vi.advanceTimersByTimeAsync(QUIT_CHECK_MS))
    expect(screen.getByRole('button', { name: 'Running' })).toBeDisabled()
    expect(screen.queryByRole('alert')).toBeNull()
    expect(fake.callsOf('setup_network_protection').map((c) => c.args)).toEqual([
      { toolId: 'beta-tool', toolSlug: 'beta' },
      { toolId: 'beta-tool', toolSlug: 'beta' },
    ])
  })

  it('the set-up button is busy and cannot be pressed again while the set-up runs', async () => {
    const user = userEvent.setup()
    installed()
    fake.answer('launch_tool', fail(`NETWORK_PROTECTION_REQUIRED:${protection}`))
    let finish: (v: unknown) => void = () => {}
    fake.answer('setup_network_protection', () => new Promise((_r, reject) => (finish = reject)))
    render(<Harness />)
    await user.click(screen.getByRole('button', { name: 'Launch' }))
    await user.click(await screen.findByRole('button', { name: 'Set up protection' }))
    expect(screen.getByRole('button', { name: 'Set up protection' })).toBeDisabled()
    expect(screen.getByRole('button', { name: 'Set up protection' })).toHaveAttribute('aria-busy', 'true')
    await act(async () => finish('declined'))
    await vi.waitFor(() => expect(screen.getByRole('button', { name: 'Set up protection' })).toBeEnabled())
  })
})

describe('quit check', () => {
  it.each<[string, number | null, number | null, boolean]>([
    ['a tool that still runs after 2000 ms', 0, null, false],
    ['a tool that exits within 2000 ms', 0, 1500, true],
    ['a tool whose start arrives after 2000 ms', 2500, null, true],
  ])('%s', async (_name, startAfter, exitAfter, quit) => {
    vi.useFakeTimers({ shouldAdvanceTime: false })
    installed()
    fake.answer('launch_tool', () => {
      if (startAfter !== null) setTimeout(() => void fake.emit('launch://start', { tool_id: 'beta-tool', pid: 5 }), startAfter)
      if (exitAfter !== null) setTimeout(() => void fake.emit('launch://exit', { tool_id: 'beta-tool', pid: 5, exit_code: 1, playtime_ms: 10 }), exitAfter)
      return 5
    })
    render(<Harness />)
    await act(async () => screen.getByRole('button', { name: 'Launch' }).click())
    await act(() => vi.advanceTimersByTimeAsync(QUIT_CHECK_MS - 1))
    expect(screen.queryByRole('alert')).toBeNull()
    await act(() => vi.advanceTimersByTimeAsync(1))
    if (quit) expect(screen.getByRole('alert')).toHaveTextContent(QUIT_AT_START_MESSAGE)
    else expect(screen.queryByRole('alert')).toBeNull()
    // The launch was recorded whatever came of it.
    await vi.waitFor(async () =>
      expect(await fake.invoke('plugin:sql|select', { db: 'sqlite:launcher.db', query: 'SELECT tool_id FROM tool_opens', values: [] })).toEqual([{ tool_id: 'beta-tool' }]),
    )
  })
})

describe('notices', () => {
  it('pressing "Uninstall" in the confirmation hides it at once, even when the uninstall then fails', async () => {
    const user = userEvent.setup()
    installed()
    let refuse: (v: unknown) => void = () => {}
    fake.answer('uninstall_tool', () => new Promise((_r, reject) => (refuse = reject)))
    render(<Harness />)
    await user.click(screen.getByRole('button', { name: 'Remove' }))
    expect(screen.getByText('Uninstall "Beta Tool"?')).toBeInTheDocument()
    await user.click(screen.getByRole('button', { name: 'Uninstall' }))
    expect(screen.queryByText('Uninstall "Beta Tool"?')).toBeNull()
    await act(async () => refuse('tool not installed'))
    expect(await screen.findByRole('alert')).toHaveTextContent('tool not installed')
    expect(screen.getByRole('button', { name: 'Launch' })).toBeInTheDocument()
  })

  it('the confirmation\'s "Cancel" only hides it', async () => {
    const user = userEvent.setup()
    installed()
    render(<Harness />)
    await user.click(screen.getByRole('button', { name: 'Remove' }))
    await user.click(screen.getByRole('button', { name: 'Cancel' }))
    expect(screen.queryByText('Uninstall "Beta Tool"?')).toBeNull()
    expect(fake.callsOf('uninstall_tool')).toEqual([])
  })

  it("shows the entry's own error only while no action error is set", async () => {
    const user = userEvent.setup()
    installed()
    act(() => InstallsStore.getState().set('beta-tool', { state: 'error', error: 'disk full' }))
    fake.answer('launch_tool', fail('already running'))
    render(<Harness />)
    expect(screen.getByRole('alert')).toHaveTextContent('disk full')
    await user.click(screen.getByRole('button', { name: 'Launch' }))
    await vi.waitFor(() => expect(screen.getByRole('alert')).toHaveTextContent('already running'))
  })

  it('a failed install shows its text and leaves no entry', async () => {
    const user = userEvent.setup()
    vi.spyOn(console, 'error').mockImplementation(() => {})
    // No session in this launcher: the install fails before the download with the session text.
    render(<Harness />)
    await user.click(screen.getByRole('button', { name: 'Install' }))
    expect(await screen.findByRole('alert')).toHaveTextContent('Session expired. Please sign in again.')
    expect(InstallsStore.getState().entries.has('beta-tool')).toBe(false)
    expect(fake.callsOf('install_build')).toEqual([])
  })
})

describe('update offer and progress', () => {
  it.each<[string | null, string, boolean]>([
    ['1.2', '1.2.0', false],
    ['1.10', '1.9', true],
    [null, '1.0', false],
    ['next', '1.0', false],
  ])('catalogue %j over installed %j offers an update: %s', (catalogue, installedVersion, offered) => {
    installed(installedVersion)
    render(<Harness of={{ ...tool, version: catalogue }} />)
    expect(screen.queryByText('Update ready') !== null).toBe(offered)
  })

  it('shows "Queued", then the percentage and speed, and cancels through the launcher', async () => {
    const user = userEvent.setup()
    act(() => InstallsStore.getState().set('beta-tool', { toolTitle: 'Beta Tool' }))
    render(<Harness />)
    expect(screen.getByText('Queued')).toBeInTheDocument()
    expect(screen.getByText('0 B')).toBeInTheDocument()
    await act(() => fake.emit('download://progress', { tool_id: 'beta-tool', downloaded: 512, total: 2048, speed_bps: 2048, state: 'running' }))
    expect(screen.getByText('Downloading')).toBeInTheDocument()
    expect(screen.getByText('25% · 2.0 KB/s')).toBeInTheDocument()
    fake.answer('cancel_download', null)
    await user.click(screen.getByRole('button', { name: 'Cancel' }))
    expect(fake.callsOf('cancel_download').map((c) => c.args)).toEqual([{ toolId: 'beta-tool' }])
    expect(await screen.findByRole('button', { name: 'Install' })).toBeInTheDocument()
  })

  it('without a tool every handler does nothing', async () => {
    const user = userEvent.setup()
    render(<Harness of={null} />)
    await user.click(screen.getByRole('button', { name: 'Install' }))
    expect(fake.calls.filter((c) => !c.cmd.startsWith('plugin:'))).toEqual([])
  })
})

describe('libraryNote', () => {
  it.each<[string, string | null | undefined, string | null]>([
    ['own-beta', '2026-01-01T00:00:00Z', 'Not listed'],
    ['purchase-beta', '2026-01-01T00:00:00Z', 'No longer sold'],
    ['own-beta', null, null],
    ['purchase-beta', undefined, null],
  ])('%s unlisted at %j reads %j', (id, unlisted_at, note) => {
    expect(libraryNote({ id, tools: { unlisted_at: unlisted_at ?? null } })).toBe(note)
  })
})
