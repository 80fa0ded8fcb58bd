// The install button on screen against a real devstack (the demo account's tokens, the download API): a cancelled
// download reads as a neutral note, and the second click of a double-click on "Install" does not start the tool
// that the first click installed.
import { act, render, screen } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { rmSync } from 'node:fs'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { startDevstack, type Devstack } from '../../../../tests/rig/devstack'
import { devstackFetch, signInDemo, type DevstackAccount } from '../../../../tests/rig/devstackAccount'
import { FakeLauncher } from '../../../../tests/rig/fakeLauncher'
import { launcherRoot } from '../../../../tests/rig/session'
import { quietBackendClient } from '../../../testing/backendClient'
import { Button } from '../../../components'
import { forgetToolOpensConnection } from '../../catalogue'
import { listenInstallEvents, resetInstallsForTests } from '../stores/installs'
import type { ActionTool } from '../types'
import { ACTION_SETTLE_MS, InstallProgress, QUIT_CHECK_MS, ToolActionNotices, useToolActions } from './ToolActions'

let ds: Devstack
let account: DevstackAccount
let fake: FakeLauncher
const tool: ActionTool = { id: 'beta-tool', slug: 'beta', title: 'Beta Tool', version: '1.0' }
const manifest = { tool_id: 'beta-tool', version: '1.0', size_bytes: 3, install_dir: '/t', installed_at: 1, files: [] }

// The last install the button started, so that a test can await its end rather than poll for it.
let installing: Promise<void> = Promise.resolve()

// The main control as the library panel and the product page place it: one button whose action follows the state.
function Harness() {
  const actions = useToolActions(tool)
  return (
    <div>
      {actions.downloading ? (
        <InstallProgress actions={actions} />
      ) : actions.installed ? (
        <Button disabled={actions.settling} onClick={() => void actions.handleLaunch()}>
          Launch
        </Button>
      ) : (
        <Button onClick={() => void (installing = actions.handleInstall())}>Install</Button>
      )}
      <ToolActionNotices actions={actions} title={tool.title} />
    </div>
  )
}

beforeAll(async () => {
  ds = await startDevstack()
  account = await signInDemo(ds)
  await quietBackendClient()
  await fetch(`${ds.api}/__control/build`, {
    method: 'POST',
    body: JSON.stringify({ toolId: 'beta-tool', slug: 'beta', version: '1.0', entrypoint: 'run', files: [{ path: 'run', content: '#!/bin/sh\n', executable: true }] }),
  })
}, 30_000)
afterAll(() => ds?.stop())

beforeEach(async () => {
  resetInstallsForTests()
  forgetToolOpensConnection()
  vi.stubGlobal('fetch', devstackFetch(ds))
  fake = new FakeLauncher({ root: launcherRoot({ session: account.session, device: { device_token: account.deviceToken } }) })
  window.__TANVO_IPC__ = fake.bridge()
  await listenInstallEvents()
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  fake.close()
  rmSync(fake.root, { recursive: true, force: true })
})

describe('the install button', () => {
  it('a cancelled download shows the neutral "Download cancelled", not an alert', async () => {
    const user = userEvent.setup()
    const installAsked = fake.installUntilCancelled()
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    render(<Harness />)
    await user.click(screen.getByRole('button', { name: 'Install' }))
    await installAsked
    expect(fake.callsOf('install_build')).toHaveLength(1)
    await user.click(screen.getByRole('button', { name: 'Cancel' }))
    expect(await screen.findByRole('status')).toHaveTextContent('Download cancelled')
    expect(screen.getByRole('button', { name: 'Install' })).toBeInTheDocument()
    expect(screen.queryByRole('alert')).toBeNull()
    expect(error).not.toHaveBeenCalled()
  })

  it('the second click of a double-click on Install does not start the tool it just installed', async () => {
    fake.answer('install_build', manifest)
    fake.answer('launch_tool', async () => {
      await fake.emit('launch://start', { tool_id: 'beta-tool', pid: 77 })
      return 77
    })
    render(<Harness />)
    // From the Install click on, the settle window runs on the test's clock: the devstack round trips in between
    // take as long as the machine needs and neither move that clock nor let the window close behind the test's back.
    // Only the clock and one-shot timers are the test's; requests, the bridge and React's scheduling stay real.
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] })
    // The DOM helpers end every action on a zero timer and move a fake clock only through a global `jest`.
    vi.stubGlobal('jest', { advanceTimersByTime: (ms: number) => vi.advanceTimersByTime(ms) })
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime })
    // The install finishes between the two clicks: the second one lands on "Launch".
    await user.click(screen.getByRole('button', { name: 'Install' }))
    // The install's end is awaited, not polled: it comes only after round trips to the devstack.
    await act(() => installing)
    const launchButton = screen.getByRole('button', { name: 'Launch' })
    expect(launchButton).toBeDisabled()
    await user.click(launchButton)
    expect(fake.callsOf('install_build')).toHaveLength(1)
    expect(fake.callsOf('launch_tool')).toEqual([])
    // The button settles when the window has passed on that clock, not before; then it does what it says.
    act(() => vi.advanceTimersByTime(ACTION_SETTLE_MS - 1))
    expect(screen.getByRole('button', { name: 'Launch' })).toBeDisabled()
    act(() => vi.advanceTimersByTime(1))
    expect(screen.getByRole('button', { name: 'Launch' })).toBeEnabled()
    await user.click(screen.getByRole('button', { name: 'Launch' }))
    await vi.waitFor(() => expect(fake.callsOf('launch_tool')).toHaveLength(1))
    await act(() => vi.advanceTimersByTimeAsync(QUIT_CHECK_MS))
  }, 10_000)
})
