// The actions against the test bridge and a real devstack: the demo account's tokens, the download API with its
// checks and refusals, the build-manifest URL the launcher is sent to, the launch error texts, play time and the
// launch record in real SQLite.
import { rmSync } from 'node:fs'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { startDevstack, type Devstack } from '../../../../tests/rig/devstack'
import { devstackFetch, holdAnswers, signInDemo, type DevstackAccount } from '../../../../tests/rig/devstackAccount'
import { FakeLauncher, fail } from '../../../../tests/rig/fakeLauncher'
import { LogLevel } from '../../../platform'
import { devstackSession, launcherRoot } from '../../../../tests/rig/session'
import { InstallsStore, listenInstallEvents, resetInstallsForTests, trayTitles } from '../stores/installs'
import {
  buildManifestUrl,
  cancelInstall,
  clientPlatform,
  downloadApiError,
  InstallCancelledError,
  INTEGRITY_MESSAGE,
  launchInstalledTool,
  NetworkProtectionRequiredError,
  NO_BUILD_MESSAGE,
  setupNetworkProtection,
  startInstall,
  uninstallInstalledTool,
} from './actions'
import { forgetToolOpensConnection, lastOpenedTools, recordToolOpen } from '../../catalogue'
import { installFromLink } from './installLink'
import { checkToolUpdates, LAST_CHECK_KEY } from './autoUpdate'
import { RouteStore, ParentalLockStore } from '../../shell/stores'

const WEB_ORIGIN = import.meta.env.WEB_ORIGIN
const OTHER = { email: 'other@tanvo.test', password: 'other-password' }
let ds: Devstack
let account: DevstackAccount
let fake: FakeLauncher
// Loaded once a bridge stands: importing the account modules creates the backend client, which reads its session.
let resetDeviceForTests: () => void

beforeAll(async () => {
  ds = await startDevstack()
  await ds.control('user', OTHER)
  account = await signInDemo(ds)
  await quietBackendClient()
  await fetch(`${ds.api}/__control/build`, {
    method: 'POST',
    body: JSON.stringify({ toolId: 'beta-tool', slug: 'beta', version: '1.0 beta/2', entrypoint: 'run', files: [{ path: 'run', content: '#!/bin/sh\n', executable: true }] }),
  })
}, 30_000)
afterAll(() => ds?.stop())

// The backend client restores its session and refreshes on a timer; between tests there is no bridge, so it is
// initialised against one and its timer stopped.
async function quietBackendClient() {
  const boot = new FakeLauncher()
  window.__TANVO_IPC__ = boot.bridge()
  const { backendClient } = await import('../../account/client')
  ;({ resetDeviceForTests } = await import('../../account/client'))
  await backendClient.auth.stopAutoRefresh()
  // The client's own subscription reads the initial session after initialising; ours is answered after it.
  await new Promise<void>((resolve) => {
    const { data } = backendClient.auth.onAuthStateChange((event) => {
      if (event !== 'INITIAL_SESSION') return
      setTimeout(() => data.subscription.unsubscribe())
      resolve()
    })
  })
  boot.close()
}

function start(files: Parameters<typeof launcherRoot>[0] = {}) {
  fake = new FakeLauncher({
    root: launcherRoot({ session: account.session, device: { device_token: account.deviceToken }, ...files }),
  })
  window.__TANVO_IPC__ = fake.bridge()
}
beforeEach(async () => {
  resetInstallsForTests()
  resetDeviceForTests()
  forgetToolOpensConnection()
  vi.stubGlobal('fetch', devstackFetch(ds))
  await fetch(`${ds.api}/__control/library/reset`, { method: 'POST' })
  await fetch(`${ds.api}/__control/reset`, { method: 'POST' })
})
afterEach(() => {
  fake?.close()
  if (fake) rmSync(fake.root, { recursive: true, force: true })
})

const state = () => InstallsStore.getState()
const manifest = (tool_id: string, version = '1.0.0') => ({ tool_id, version, size_bytes: 3, install_dir: `/t/${tool_id}/${version}/install`, installed_at: 1, files: [] })
const refuse = (toolId: string, status: number | null, body?: unknown) =>
  fetch(`${ds.api}/__control/library/download`, { method: 'POST', body: JSON.stringify({ toolId, status, body }) })
const apiLog = async () => ((await (await fetch(`${ds.api}/__control/log`)).json()) as { requests: Array<{ path: string; query: string; authorization: string | null; device: string | null }> }).requests

describe('clientPlatform', () => {
  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux', 'x86_64'],
    ['Mozilla/5.0 (X11; Linux aarch64) AppleWebKit/605.1.15', 'linux', 'aarch64'],
    ['Mozilla/5.0 (Windows NT 10.0; Macintosh)', 'windows', 'x86_64'],
    ['Mozilla/5.0 (Macintosh; ARM64 Mac OS X)', 'macos', 'aarch64'],
    ['', 'linux', 'x86_64'],
  ])('%j is %s/%s', (ua, os, arch) => {
    expect(clientPlatform(ua)).toEqual({ os, arch })
  })
})

describe('startInstall', () => {
  it('sends install_build the exact manifest URL, the tokens devstack issued and the install root', async () => {
    start({ settings: { install_path: '/mnt/games' } })
    const answered = manifest('beta-tool', '1.0 beta/2')
    const seen: Array<string> = []
    fake.answer('install_build', async (args: Record<string, unknown>) => {
      seen.push(state().entries.get('beta-tool')!.state)
      // The launcher fetches this URL itself; the devstack must serve it as built.
      const res = await fetch(String(args.manifestUrl), { headers: { authorization: `Bearer ${String(args.authToken)}` } })
      seen.push(`manifest ${res.status} ${((await res.json()) as { version: string }).version}`)
      return answered
    })
    const { os, arch } = clientPlatform()
    await expect(startInstall('beta-tool', 'Beta Tool', 'latest')).resolves.toEqual(answered)
    const [call] = fake.callsOf('install_build')
    expect(call!.args).toEqual({
      toolId: 'beta-tool',
      manifestUrl: `${WEB_ORIGIN}/api/tools/beta-tool/build/1.0%20beta%2F2/manifest?os=${os}&arch=${arch}`,
      authToken: account.session.access_token,
      deviceToken: account.deviceToken,
      installRootOverride: '/mnt/games',
    })
    expect(seen).toEqual(['running', 'manifest 200 1.0 beta/2'])
    expect(state().entries.get('beta-tool')).toMatchObject({ toolTitle: 'Beta Tool', version: '1.0 beta/2', state: 'done' })
    expect(state().manifests.get('beta-tool')).toEqual(answered)
    const download = (await apiLog()).find((r) => r.path === '/api/tools/beta-tool/download')
    expect(download).toMatchObject({ authorization: `Bearer ${account.session.access_token}`, device: account.deviceToken })
    // Neither token reaches the launcher's log.
    const logged = fake.logs.map((l) => l.message).join('\n')
    expect(logged).toContain('[startInstall] invoke install_build manifestUrl=')
    expect(logged).not.toContain(account.session.access_token)
    expect(logged).not.toContain(account.deviceToken)
  })

  it('shows "latest" until the download API names the version, and uses the default root without a setting', async () => {
    start()
    let queuedVersion = ''
    fake.answer('install_build', (args: Record<string, unknown>) => {
      expect(args.installRootOverride).toBeNull()
      return manifest('beta-tool')
    })
    const pending = startInstall('beta-tool', 'Beta', 'latest')
    queuedVersion = state().entries.get('beta-tool')!.version
    await pending
    expect(queuedVersion).toBe('latest')
    expect(fake.logs.map((l) => l.message)).toContain('[startInstall] invoke install_build manifestUrl=' + buildManifestUrl('beta-tool', '1.0 beta/2') + ' installRoot=(default)')
  })

  it.each<[string, number, unknown, string]>([
    ['a user-facing refusal', 403, { code: 'TERMS_ACCEPTANCE_REQUIRED', error: 'Accept the new terms on tanvo first.' }, 'Accept the new terms on tanvo first.'],
    ['a residence refusal', 451, { code: 'RESIDENCE_COUNTRY_REQUIRED', error: 'Tell us where you live.' }, 'Tell us where you live.'],
    ['a user-facing code without text', 403, { code: 'CRA_NOT_AVAILABLE_IN_EU' }, 'Tanvo did not allow this download. Check that you own this tool, then try again.'],
    ['another code', 409, { code: 'SOMETHING_ELSE', error: 'internal detail' }, 'Tanvo could not prepare the download right now. Please try again in a few minutes.'],
    ['a body that is no JSON', 502, 'Bad gateway', 'Tanvo could not prepare the download right now. Please try again in a few minutes.'],
    ['a 401', 401, { error: 'expired' }, 'Session expired. Please sign in again.'],
  ])('%s fails with the text to show and leaves no entry', async (_name, status, body, message) => {
    start()
    await refuse('beta-tool', status, body)
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    await expect(startInstall('beta-tool', 'Beta', '1.0')).rejects.toThrow(message)
    expect(state().entries.has('beta-tool')).toBe(false)
    expect(fake.callsOf('install_build')).toEqual([])
    expect(String(error.mock.calls[0]?.[0])).toMatch(status === 401 ? /^\[startInstall\] download failed for beta-tool:$/ : new RegExp(`^\\[startInstall\\] download ${status}: `))
  })

  it('an answer without build_id leaves no entry; a failing install_build leaves its row as failed; neither a record', async () => {
    start()
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await refuse('beta-tool', 200, { build_version: '1.0', version: '1.0', slug: 'beta' })
    await expect(startInstall('beta-tool', 'Beta', '1.0')).rejects.toThrow(NO_BUILD_MESSAGE)
    await refuse('beta-tool', null)
    fake.answer('install_build', fail('Not enough disk space: 12 MB more needed. Free up space or choose another install folder in Settings.'))
    await expect(startInstall('beta-tool', 'Beta', '1.0')).rejects.toThrow('Not enough disk space: 12 MB more needed.')
    expect(state().entries.get('beta-tool')).toMatchObject({ state: 'error', error: 'Not enough disk space: 12 MB more needed. Free up space or choose another install folder in Settings.' })
    expect(state().manifests.has('beta-tool')).toBe(false)
  })

  it('a signed-out launcher gets the session text and sends no request', async () => {
    start({ session: null })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await expect(startInstall('beta-tool', 'Beta', '1.0')).rejects.toThrow('Session expired. Please sign in again.')
    expect((await apiLog()).filter((r) => r.path.endsWith('/download'))).toEqual([])
  })
})

describe('downloadApiError', () => {
  it.each<[unknown, string | null]>([
    [{ code: 'CRA_NOT_AVAILABLE_IN_EU', error: 'Not offered in the EU.' }, 'Not offered in the EU.'],
    [{ code: 'CRA_NOT_AVAILABLE_IN_EU', error: '' }, null],
    [{ code: 'OTHER', error: 'x' }, null],
    [null, null],
    ['text', null],
  ])('%j gives %j', (body, text) => {
    expect(downloadApiError(body)?.message ?? null).toBe(text)
  })
})

describe('cancel and uninstall', () => {
  it('cancel asks the launcher, then forgets the entry; the pending install ends as cancelled, logged at info', async () => {
    start()
    const installAsked = fake.installUntilCancelled()
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const pending = startInstall('beta-tool', 'Beta', '1.0')
    await installAsked
    expect(fake.callsOf('install_build')).toHaveLength(1)
    await cancelInstall('beta-tool')
    expect(fake.callsOf('cancel_download').map((c) => c.args)).toEqual([{ toolId: 'beta-tool' }])
    expect(state().entries.has('beta-tool')).toBe(false)
    const failure = await pending.catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(InstallCancelledError)
    expect((failure as Error).message).toBe('Download cancelled')
    expect(error).not.toHaveBeenCalled()
    await vi.waitFor(() => expect(fake.logs).toContainEqual({ level: LogLevel.Info, message: '[startInstall] cancelled for beta-tool' }))
  })

  // The page gets the answer only after the cancel: the request was made, and the installation must not go on.
  it.each<[string, string, Parameters<typeof launcherRoot>[0]]>([
    ['the download address', '/api/tools/beta-tool/download', {}],
    ['the device pairing', '/api/launcher/pair', { device: {} }],
  ])('a cancel while "Queued" (waiting for %s) stops it before install_build, and the row stays gone', async (_n, path, files) => {
    start(files)
    const hold = holdAnswers(devstackFetch(ds), (url) => url.endsWith(path))
    vi.stubGlobal('fetch', hold.fetch)
    fake.answer('install_build', manifest('beta-tool'))
    const pending = startInstall('beta-tool', 'Beta', '1.0').catch((e: unknown) => e)
    await hold.held
    expect(state().entries.get('beta-tool')?.state).toBe('queued')
    await cancelInstall('beta-tool')
    expect(state().entries.has('beta-tool')).toBe(false)
    hold.release()
    expect(await pending).toBeInstanceOf(InstallCancelledError)
    expect(fake.callsOf('install_build')).toEqual([])
    expect(state().entries.has('beta-tool')).toBe(false)
    expect(state().manifests.has('beta-tool')).toBe(false)
  })

  it('a cancel during install_build: the last progress events on their way do not bring the row back', async () => {
    start()
    await listenInstallEvents()
    let stop: (reason: unknown) => void = () => {}
    let asked: () => void = () => {}
    const installAsked = new Promise<void>((r) => (asked = r))
    fake.answer('install_build', () => {
      asked()
      return new Promise((_resolve, reject) => (stop = reject))
    })
    const progress = (state: string) => fake.emit('download://progress', { tool_id: 'beta-tool', downloaded: 10, total: 100, speed_bps: 5, state })
    // As the launcher does it: cancel_download only asks; the transfer's last events follow, then install_build ends.
    fake.answer('cancel_download', () => {
      void Promise.resolve().then(async () => {
        await progress('running')
        await progress('cancelled')
        stop('cancelled')
      })
      return null
    })
    const pending = startInstall('beta-tool', 'Beta', '1.0').catch((e: unknown) => e)
    await installAsked
    await progress('running')
    await cancelInstall('beta-tool')
    expect(await pending).toBeInstanceOf(InstallCancelledError)
    expect(state().entries.has('beta-tool')).toBe(false)
  })

  it('cancel without a running installation removes the entry and reports nothing', async () => {
    start()
    fake.answer('cancel_download', fail('no active download'))
    state().set('x', { state: 'error' })
    await expect(cancelInstall('x')).resolves.toBeUndefined()
    expect(state().entries.has('x')).toBe(false)
  })

  it('uninstall drops record and entry; a refusal changes nothing', async () => {
    start()
    state().setManifest('a', manifest('a'))
    state().set('a', { state: 'done' })
    fake.answer('uninstall_tool', fail('tool not installed'))
    await expect(uninstallInstalledTool('a')).rejects.toThrow('tool not installed')
    expect(state().manifests.has('a') && state().entries.has('a')).toBe(true)
    fake.answer('uninstall_tool', null)
    await uninstallInstalledTool('a')
    expect(state().manifests.has('a') || state().entries.has('a')).toBe(false)
    expect(fake.callsOf('uninstall_tool').map((c) => c.args)).toEqual([{ toolId: 'a' }, { toolId: 'a' }])
  })
})

describe('launch', () => {
  const protection = 'Network protection for beta is not set up because the administrator password prompt was cancelled. The app does not start without it.'
  it.each<[string, string, string, boolean]>([
    ['protection', `NETWORK_PROTECTION_REQUIRED:${protection}`, protection, true],
    ['integrity', 'TOOL_INTEGRITY:{"changed":["bin/run"],"missing":[],"unexpected_executables":[]}', INTEGRITY_MESSAGE, false],
    ['reinstall', 'REINSTALL_REQUIRED:This app has to be reinstalled from Tanvo before it can start (signature).', 'This app has to be reinstalled from Tanvo before it can start (signature).', false],
    ['plain', 'already running', 'This app is already running.', false],
    ['launch failure', 'launch failed: No such file or directory', "This app's program file is missing. Uninstall the app and install it again.", false],
  ])('a %s refusal becomes the text to show', async (_name, backend, shown, isProtection) => {
    start()
    state().setManifest('beta-tool', manifest('beta-tool'))
    fake.answer('launch_tool', fail(backend))
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const e = await launchInstalledTool('beta-tool', 'beta', 'Beta').catch((x: unknown) => x)
    expect(e).toBeInstanceOf(Error)
    expect((e as Error).message).toBe(shown)
    expect(e instanceof NetworkProtectionRequiredError).toBe(isProtection)
    if (isProtection) expect((e as Error).name).toBe('NetworkProtectionRequiredError')
    if (backend.startsWith('TOOL_INTEGRITY:')) {
      expect(error.mock.calls.map((c) => c.join(' '))).toEqual([`[launcher] tool_integrity_violation beta-tool ${backend.slice('TOOL_INTEGRITY:'.length)}`])
    }
    expect(state().running.size).toBe(0)
  })

  it('needs an install record, remembers the title for the tray and passes id and slug', async () => {
    start()
    await expect(launchInstalledTool('beta-tool', 'beta', 'Beta')).rejects.toThrow('Tool is not installed')
    expect(fake.callsOf('launch_tool')).toEqual([])
    state().setManifest('beta-tool', manifest('beta-tool'))
    fake.answer('launch_tool', 4242)
    await launchInstalledTool('beta-tool', 'beta', 'Beta Tool')
    expect(fake.callsOf('launch_tool').map((c) => c.args)).toEqual([{ toolId: 'beta-tool', toolSlug: 'beta' }])
    expect(trayTitles.get('beta-tool')).toBe('Beta Tool')
    expect(state().running.size).toBe(0)
  })

  it('setting up protection passes the launcher text on unchanged', async () => {
    start()
    fake.answer('setup_network_protection', fail('Tanvo could not turn on network protection for beta (pkexec: not found). The app does not start without it.'))
    await expect(setupNetworkProtection('beta-tool', 'beta')).rejects.toThrow('Tanvo could not turn on network protection for beta (pkexec: not found).')
    expect(fake.callsOf('setup_network_protection').map((c) => c.args)).toEqual([{ toolId: 'beta-tool', toolSlug: 'beta' }])
  })
})

describe('play time', () => {
  // The report is sent in the background: the test waits for the devstack's answer to it, not for a deadline.
  function watchReports() {
    const routed = globalThis.fetch
    let answered: () => void = () => {}
    const reported = new Promise<void>((resolve) => (answered = resolve))
    vi.stubGlobal('fetch', async (input: RequestInfo | URL, init?: RequestInit) => {
      const res = await routed(input, init)
      if (String(input instanceof Request ? input.url : input).endsWith('/playtime')) answered()
      return res
    })
    return reported
  }
  const reports = async () => (await (await fetch(`${ds.api}/__control/library/playtime`)).json()) as unknown[]
  async function run(toolId: string, playtime_ms: number) {
    state().setManifest(toolId, manifest(toolId))
    await launchInstalledTool(toolId, toolId, toolId)
    await fake.emit('launch://exit', { tool_id: toolId, pid: 9, exit_code: 0, playtime_ms })
  }

  it('is posted on exit with the signed-in bearer, and the devstack refuses a made-up one', async () => {
    start()
    fake.answer('launch_tool', 9)
    const reported = watchReports()
    await listenInstallEvents()
    await run('beta-tool', 61_000)
    await reported
    expect(await reports()).toEqual([{ tool_id: 'beta-tool', user_id: account.session.user.id, playtime_ms: 61_000 }])
    const forged = await fetch(`${WEB_ORIGIN}/api/tools/beta-tool/playtime`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: 'Bearer not-a-token' },
      body: JSON.stringify({ playtime_ms: 1 }),
    })
    expect(forged.status).toBe(401)
    expect(await reports()).toHaveLength(1)
  })

  it('of a tool started by one user is dropped when another is signed in by its exit', async () => {
    start()
    fake.answer('launch_tool', 9)
    await listenInstallEvents()
    state().setManifest('beta-tool', manifest('beta-tool'))
    await launchInstalledTool('beta-tool', 'beta', 'Beta')
    // Another account signs in on this computer while the tool runs.
    const other = (await devstackSession(ds.backend, OTHER)) as { user: { id: string } }
    const rid = await fake.invoke('plugin:store|load', { path: 'auth.json' })
    await fake.invoke('plugin:store|set', { rid, key: 'session', value: JSON.stringify(other) })
    const reported = watchReports()
    await fake.emit('launch://exit', { tool_id: 'beta-tool', pid: 9, exit_code: 0, playtime_ms: 5_000 })
    // A tool the other user starts afterwards is theirs; its report is the one the devstack gets.
    await run('gamma-tool', 7_000)
    await reported
    expect(await reports()).toEqual([{ tool_id: 'gamma-tool', user_id: other.user.id, playtime_ms: 7_000 }])
  })
})

describe('tool opens', () => {
  it('keeps one row a launch and lists the newest launch of each tool, newest first', async () => {
    start()
    const opens: Array<[string, number]> = [
      ['a', 1000],
      ['b', 3000],
      ['a', 5000],
      ['c', 2000],
      ['b', 4000],
      ['d', 500],
    ]
    for (const [id, at] of opens) await recordToolOpen(id, at)
    expect(await lastOpenedTools()).toEqual([
      { tool_id: 'a', opened_at: 5000 },
      { tool_id: 'b', opened_at: 4000 },
      { tool_id: 'c', opened_at: 2000 },
      { tool_id: 'd', opened_at: 500 },
    ])
    expect(await lastOpenedTools(2)).toEqual([
      { tool_id: 'a', opened_at: 5000 },
      { tool_id: 'b', opened_at: 4000 },
    ])
    const rows = await fake.invoke('plugin:sql|select', { db: 'sqlite:launcher.db', query: 'SELECT COUNT(*) AS n FROM tool_opens', values: [] })
    expect(rows).toEqual([{ n: 6 }])
    const index = await fake.invoke('plugin:sql|select', { db: 'sqlite:launcher.db', query: "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'tool_opens'", values: [] })
    expect(index).toEqual([{ name: 'idx_tool_opens_at' }])
  })
})

describe('install links', () => {
  const seed = (tools: unknown[]) =>
    fetch(`${ds.backend}/__control/tables/seed`, { method: 'POST', body: JSON.stringify({ tools }) })
  const tool = (patch: Record<string, unknown>) => ({ id: 'beta-tool', slug: 'beta', title: 'Beta Tool', version: '1.0 beta/2', status: 'approved', age_rating: 16, ...patch })
  const lock = (maxAge: number | null, unlocked = false) =>
    ParentalLockStore.setState({ ready: true, config: maxAge === null ? null : ({ maxAge } as never), unlocked })
  beforeEach(() => RouteStore.setState({ route: { id: 'store' } }))

  it.each<[string, Record<string, unknown> | null, number | null, boolean, boolean]>([
    ['no lock: opens the product page and installs', {}, null, false, true],
    ['a rating above the locked limit: neither', {}, 12, false, false],
    ['the same with the lock unlocked: installs', {}, 12, true, true],
    ['a tool that is not approved: nothing', { status: 'draft' }, null, false, false],
    ['an unknown id: nothing', null, null, false, false],
  ])('%s', async (_name, patch, maxAge, unlocked, installs) => {
    start()
    await seed(patch ? [tool(patch)] : [])
    lock(maxAge, unlocked)
    fake.answer('install_build', manifest('beta-tool', '1.0 beta/2'))
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await installFromLink('beta-tool')
    expect(fake.callsOf('install_build').length).toBe(installs ? 1 : 0)
    expect(RouteStore.getState().route).toEqual(installs ? { id: 'detail', slug: 'beta', from: 'discover' } : { id: 'store' })
    expect(warn.mock.calls.map((c) => c[0])).toEqual(maxAge !== null && !unlocked ? ['[parental-lock] install link blocked for a game above the age limit'] : [])
    if (installs) expect(fake.callsOf('install_build')[0]!.args.manifestUrl).toContain('/api/tools/beta-tool/build/1.0%20beta%2F2/manifest?')
  })

  it('an install link during the daily update joins that installation: one install_build, one row, one record', async () => {
    start({ settings: { autoUpdateTools: true } })
    localStorage.removeItem(LAST_CHECK_KEY)
    await seed([tool({ age_rating: 0, version: '2.0' })])
    let finish: () => void = () => {}
    let asked: () => void = () => {}
    const installAsked = new Promise<void>((r) => (asked = r))
    fake.answer('install_build', () => {
      asked()
      return new Promise((resolve) => (finish = () => resolve(manifest('beta-tool', '2.0'))))
    })
    await checkToolUpdates(new Map([['beta-tool', manifest('beta-tool', '1.0')]]), new Map())
    await installAsked
    const linked = installFromLink('beta-tool')
    // The link's lookup of the tool comes first; its install then finds the update under way.
    await vi.waitFor(() => expect(RouteStore.getState().route).toEqual({ id: 'detail', slug: 'beta', from: 'discover' }))
    finish()
    await linked
    expect(fake.callsOf('install_build')).toHaveLength(1)
    expect(state().entries.get('beta-tool')).toMatchObject({ state: 'done' })
    expect(state().manifests.get('beta-tool')).toMatchObject({ version: '2.0' })
  })

  it('a failed installation is swallowed', async () => {
    start()
    await seed([tool({ age_rating: 0 })])
    vi.spyOn(console, 'error').mockImplementation(() => {})
    fake.answer('install_build', fail('HTTP 500'))
    await expect(installFromLink('beta-tool')).resolves.toBeNull()
    expect(state().entries.get('beta-tool')?.state).toBe('error')
  })
})
