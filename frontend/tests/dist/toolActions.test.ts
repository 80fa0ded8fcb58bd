// One tool's actions in Chromium under the launcher's policy, against a devstack: an install sends the launcher
// the exact manifest URL and the tokens the devstack issued, the launcher's events drive the downloads panel,
// cancel, the protection prompt, the quit check under a controlled clock, and play time on exit.
import { describe, expect, it } from 'vitest'
import { harness } from '../rig/harness'
import { fail } from '../rig/fakeLauncher'
import type { openApp } from '../rig/browser'
import { setting } from '../rig/appConfig'
import { devstackSession } from '../rig/session'
import { useAppSuite } from '../rig/suite'

const { path: HARNESS_PATH, build: buildHarness } = harness('library')

const WEB_ORIGIN = setting('TANVO_WEB_ORIGIN')
const suite = useAppSuite({
  devstack: true,
  harness: buildHarness,
  setup: (devstack) =>
    fetch(`${devstack.api}/__control/build`, {
      method: 'POST',
      body: JSON.stringify({ toolId: 'beta-tool', slug: 'beta', version: '1.0 beta/2', entrypoint: 'run', files: [{ path: 'run', content: '#!/bin/sh\n', executable: true }] }),
    }),
  timeout: 120_000,
})
const app = () => suite.app!

const manifest = (version = '1.0 beta/2') => ({ tool_id: 'beta-tool', version, size_bytes: 4096, install_dir: '/t/beta-tool/install', installed_at: 1, files: [] })
const protection = 'Network protection for beta is not set up because the administrator password prompt was cancelled. The app does not start without it.'

async function open(options: { signedIn?: boolean; settings?: Record<string, unknown>; script?: NonNullable<Parameters<typeof openApp>[2]>['script']; query?: string; clock?: boolean } = {}) {
  const session = options.signedIn === false ? null : await devstackSession(suite.devstack.backend)
  const root = suite.root({ session, settings: options.settings ?? {} })
  const a = await suite.open({
    root,
    devstack: suite.devstack,
    script: options.script,
    path: `${HARNESS_PATH}?${options.query ?? 'version=1.2'}`,
    beforeLoad: options.clock ? (page) => page.clock.install() : undefined,
  })
  await a.page.getByRole('region', { name: 'Beta Tool' }).waitFor()
  await expect.poll(() => app().fake.listenerCount('launch://exit')).toBe(1)
  return a
}
const panel = () => app().page.getByRole('complementary', { name: 'Downloads' })
const tool = () => app().page.getByRole('region', { name: 'Beta Tool' })

describe('install', () => {
  it('sends install_build the exact manifest URL, the devstack tokens and the install root; events drive the panel', async () => {
    let finish: (v: unknown) => void = () => {}
    const { page, fake } = await open({ settings: { install_path: '/mnt/games' }, script: { install_build: () => new Promise((r) => (finish = r)) } })
    await page.getByRole('button', { name: 'Install' }).click()
    await expect.poll(() => fake.callsOf('install_build').length).toBe(1)
    const { args } = fake.callsOf('install_build')[0]!
    const { accessToken, deviceToken } = fake.storedTokens()
    expect(args).toEqual({
      toolId: 'beta-tool',
      manifestUrl: `${WEB_ORIGIN}/api/tools/beta-tool/build/1.0%20beta%2F2/manifest?os=linux&arch=x86_64`,
      authToken: accessToken,
      deviceToken,
      installRootOverride: '/mnt/games',
    })
    // The devstack issued both tokens: it answers the manifest URL for them.
    const res = await fetch(String(args.manifestUrl).replace(WEB_ORIGIN, suite.devstack.api), { headers: { authorization: `Bearer ${accessToken}`, 'x-tanvo-device': deviceToken } })
    expect(res.status).toBe(200)

    await fake.emit('download://progress', { tool_id: 'beta-tool', downloaded: 1024, total: 4096, speed_bps: 1024, state: 'running' })
    await expect.poll(() => panel().getByRole('progressbar', { name: 'Beta Tool download' }).getAttribute('aria-valuenow')).toBe('25')
    expect(await panel().getByText('v1.0 beta/2 · 1.0 KB of 4.0 KB · 1.0 KB/s · 3s left').count()).toBe(1)
    expect(await tool().getByText('25% · 1.0 KB/s').count()).toBe(1)
    await fake.emit('download://done', { tool_id: 'beta-tool', archive_path: '/t/beta-tool/install', sha256: 'ab' })
    finish(manifest())
    await tool().getByRole('button', { name: 'Launch' }).waitFor()
    expect(await panel().getByText('v1.0 beta/2 · Installed').count()).toBe(1)
  })

  it('cancel calls cancel_download; the pending install ends with the neutral "Download cancelled" and no row stays', async () => {
    let reject: (v: unknown) => void = () => {}
    const { page, fake } = await open({
      script: {
        install_build: () => new Promise((_r, rej) => (reject = rej)),
        cancel_download: () => {
          reject('cancelled')
          return null
        },
      },
    })
    await page.getByRole('button', { name: 'Install' }).click()
    await tool().getByText('Downloading').waitFor()
    await panel().getByRole('button', { name: 'Cancel Beta Tool' }).click()
    await expect.poll(() => fake.callsOf('cancel_download').map((c) => c.args)).toEqual([{ toolId: 'beta-tool' }])
    await expect.poll(() => tool().getByRole('status').textContent()).toBe('Download cancelled')
    expect(await tool().getByRole('alert').count()).toBe(0)
    expect(await panel().textContent()).toBe('DownloadsNothing downloading right now.')
    expect(await tool().getByRole('button', { name: 'Install' }).count()).toBe(1)
  })

  it.each<[string, number, unknown, string]>([
    ['a user-facing refusal', 403, { code: 'TERMS_ACCEPTANCE_REQUIRED', error: 'Accept the new terms first.' }, 'Accept the new terms first.'],
    ['a user-facing code without text', 403, { code: 'CRA_NOT_AVAILABLE_IN_EU' }, 'Tanvo did not allow this download. Check that you own this tool, then try again.'],
    ['no such tool or build', 404, { error: 'unknown tool' }, 'There is no download for this tool yet. Please try again later.'],
    ['a server failure', 500, { error: 'boom' }, 'Tanvo could not prepare the download right now. Please try again in a few minutes.'],
    ['an answer without build', 200, { version: '1.0' }, 'There is no download for this tool yet. Please try again later.'],
  ])('the download API: %s is shown under the tool', async (_name, status, body, text) => {
    await fetch(`${suite.devstack.api}/__control/library/download`, { method: 'POST', body: JSON.stringify({ toolId: 'beta-tool', status, body }) })
    try {
      const { page, fake } = await open()
      await page.getByRole('button', { name: 'Install' }).click()
      await expect.poll(() => tool().getByRole('alert').textContent()).toBe(text)
      expect(fake.callsOf('install_build')).toEqual([])
      expect(await panel().textContent()).toBe('DownloadsNothing downloading right now.')
    } finally {
      await fetch(`${suite.devstack.api}/__control/library/download`, { method: 'POST', body: JSON.stringify({ toolId: 'beta-tool', status: null }) })
    }
  })
})

describe('a download that makes no progress', () => {
  it('says "Waiting for the server…" after 5 s without new bytes; a stall the launcher gives up on ends with its reason and "Try again"', async () => {
    let fail: (e: unknown) => void = () => {}
    let installs = 0
    const { page, fake } = await open({
      clock: true,
      script: {
        install_build: () => {
          installs++
          return new Promise((_r, rej) => (fail = rej))
        },
      },
    })
    await page.clock.pauseAt(Date.now() + 1000)
    await page.getByRole('button', { name: 'Install' }).click()
    await expect.poll(() => fake.callsOf('install_build').length).toBe(1)
    const progress = (downloaded: number, speed: number) => fake.emit('download://progress', { tool_id: 'beta-tool', downloaded, total: 4096, speed_bps: speed, state: 'running' })
    await progress(1024, 1024)
    await tool().getByText('25% · 1.0 KB/s').waitFor()
    await page.clock.runFor(3000)
    // The launcher keeps reporting the same bytes: that is no progress.
    await progress(1024, 0)
    await page.clock.runFor(1999)
    expect(await page.getByText('Waiting for the server…').count()).toBe(0)
    await page.clock.runFor(1)
    await tool().getByText('25% · Waiting for the server…').waitFor()
    await panel().getByText('v1.0 beta/2 · 1.0 KB of 4.0 KB · Waiting for the server…').waitFor()
    // New bytes: the figures come back.
    await progress(2048, 512)
    await tool().getByText('50% · 512 B/s').waitFor()
    expect(await page.getByText('Waiting for the server…').count()).toBe(0)
    await page.clock.runFor(5000)
    await tool().getByText('50% · Waiting for the server…').waitFor()

    fail('download: the transfer stalled (no data for 30 s)')
    const stalled = 'The download stopped because the server sent nothing for a while. Check your connection, then try again.'
    await expect.poll(() => tool().getByRole('alert').textContent()).toBe(stalled)
    await panel().getByRole('list', { name: 'Finished' }).getByText(stalled).waitFor()
    expect(await panel().getByText('v1.0 beta/2 · Failed').count()).toBe(1)
    await tool().getByRole('button', { name: 'Try again' }).click()
    await expect.poll(() => installs).toBe(2)
    await tool().getByText('Downloading').waitFor()
    expect(await tool().getByRole('alert').count()).toBe(0)
    // The failed row in the downloads panel starts it again too.
    fail('download: the transfer stalled (no data for 30 s)')
    await panel().getByRole('button', { name: 'Try again' }).click()
    await expect.poll(() => installs).toBe(3)
    await tool().getByText('Downloading').waitFor()
  })
})

// The launcher's own texts name the failing step for the log; the user reads what happened and what to do.
describe('the texts of a failed installation or start', () => {
  it.each<[string, string, string]>([
    ['install_build', 'download: HTTP 404 Not Found', 'The download failed because files of this tool are missing on the server. Please try again later.'],
    ['install_build', 'blob 3f2a: No space left on device', 'There is not enough disk space for this tool. Free up space or choose another install folder in Settings.'],
    [
      'install_build',
      'Not enough disk space: installing needs 752 MB, including 512 MB kept free for your system, and 49 MB are free. Free up space or choose another install folder in Settings.',
      'Not enough disk space: installing needs 752 MB, including 512 MB kept free for your system, and 49 MB are free. Free up space or choose another install folder in Settings.',
    ],
    ['install_build', 'download: the transfer stalled (no data for 30 s)', 'The download stopped because the server sent nothing for a while. Check your connection, then try again.'],
    ['install_build', "download: Couldn't connect to server: Failed to connect to 127.0.0.1 port 9", "The download failed: Tanvo's download server could not be reached. Check your connection, then try again."],
    ['install_build', 'manifest sha mismatch: got ab want cd', "The downloaded files did not pass Tanvo's check, so nothing was installed. Please try again."],
    ['install_build', 'could not remove the old install folder /t/x: Device or resource busy', 'The installation failed. Please try again; if it keeps failing, the launcher log has the details.'],
    ['launch_tool', 'launch failed: Exec format error', "This app's program file cannot run on this computer. Contact the developer, or uninstall the app and install it again."],
    ['launch_tool', 'launch failed: No such file or directory', "This app's program file is missing. Uninstall the app and install it again."],
    ['launch_tool', 'launch failed: Permission denied', 'This app could not be started. Uninstall it and install it again; if that does not help, contact the developer.'],
    ['launch_tool', 'already running', 'This app is already running.'],
    ['launch_tool', 'Veralteter Installer-Eintrag erkannt. Bitte das Tool ueber Tanvo neu installieren.', 'Veralteter Installer-Eintrag erkannt. Bitte das Tool ueber Tanvo neu installieren.'],
  ])('%s failing with "%s" shows a plain sentence; the text goes to the log', async (command, raw, shown) => {
    const installed = command === 'launch_tool' ? { list_manifests: [manifest('1.0.0')] } : {}
    const { page } = await open({ script: { ...installed, [command]: fail(raw) } })
    const logged: string[] = []
    page.on('console', (m) => void logged.push(m.text()))
    await page.getByRole('button', { name: command === 'launch_tool' ? 'Launch' : 'Install' }).click()
    await expect.poll(() => tool().getByRole('alert').textContent()).toBe(shown)
    if (!shown.includes(raw)) {
      expect(await page.content()).not.toContain(raw)
      expect(logged.some((m) => m.includes(raw))).toBe(true)
    }
  })
})

describe('launch', () => {
  const installed = { list_manifests: [manifest('1.0.0')] }

  it.each<[string, string, string]>([
    ['integrity', 'TOOL_INTEGRITY:{"changed":["run"],"missing":[],"unexpected_executables":[]}', 'This app changed its own program files since it was installed (for example by updating itself). Reinstall it from Tanvo to get the reviewed version.'],
    ['reinstall', 'REINSTALL_REQUIRED:This app has to be reinstalled from Tanvo before it can start (signature).', 'This app has to be reinstalled from Tanvo before it can start (signature).'],
  ])('a %s refusal shows its user text', async (_name, backend, shown) => {
    const { page } = await open({ script: { ...installed, launch_tool: fail(backend) } })
    await page.getByRole('button', { name: 'Launch' }).click()
    await expect.poll(() => tool().getByRole('alert').textContent()).toBe(shown)
    expect(await page.content()).not.toContain('unexpected_executables')
  })

  it('the protection prompt: a refused set-up keeps it, an accepted one launches again', async () => {
    const { page, fake } = await open({
      script: { ...installed, launch_tool: fail(`NETWORK_PROTECTION_REQUIRED:${protection}`), setup_network_protection: fail('Tanvo could not turn on network protection for beta (declined). The app does not start without it.') },
    })
    await page.getByRole('button', { name: 'Launch' }).click()
    await expect.poll(() => tool().getByRole('alert').textContent()).toBe(protection)
    await tool().getByRole('button', { name: 'Set up protection' }).click()
    await expect.poll(() => tool().getByRole('alert').textContent()).toBe('Tanvo could not turn on network protection for beta (declined). The app does not start without it.')
    expect(fake.callsOf('launch_tool')).toHaveLength(1)

    fake.answer('setup_network_protection', null)
    fake.answer('launch_tool', async () => {
      await fake.emit('launch://start', { tool_id: 'beta-tool', pid: 42 })
      return 42
    })
    await tool().getByRole('button', { name: 'Set up protection' }).click()
    await tool().getByRole('button', { name: 'Running' }).waitFor()
    expect(fake.callsOf('launch_tool').map((c) => c.args)).toEqual([
      { toolId: 'beta-tool', toolSlug: 'beta' },
      { toolId: 'beta-tool', toolSlug: 'beta' },
    ])
    expect(await tool().getByRole('alert').count()).toBe(0)
    expect(fake.callsOf('set_tray_running').at(-1)?.args).toEqual({ names: ['Beta Tool'] })
  })

  it('the quit check under a controlled clock: a tool gone within 2000 ms asks for a reinstall', async () => {
    const { page, fake } = await open({ clock: true, script: { ...installed, launch_tool: 7 } })
    // From here on time moves only when the test says so.
    await page.clock.pauseAt(Date.now() + 1000)
    await page.getByRole('button', { name: 'Launch' }).click()
    await expect.poll(() => fake.callsOf('launch_tool').length).toBe(1)
    await fake.emit('launch://start', { tool_id: 'beta-tool', pid: 7 })
    await page.clock.runFor(1000)
    await fake.emit('launch://exit', { tool_id: 'beta-tool', pid: 7, exit_code: 1, playtime_ms: 1000 })
    await page.clock.runFor(999)
    expect(await tool().getByRole('alert').allTextContents()).toEqual([])
    await page.clock.runFor(1)
    await expect.poll(() => tool().getByRole('alert').textContent()).toMatch(/^The app quit right after starting\. Uninstall it and install it again/)
  })
})

describe('play time', () => {
  const reports = async () => (await (await fetch(`${suite.devstack.api}/__control/library/playtime`)).json()) as Array<{ tool_id: string; playtime_ms: number }>

  // The tool is started from the page, which notes who started it; its play time is that user's.
  it.each([true, false])('is posted on exit only when signed in (signed in: %s)', async (signedIn) => {
    await fetch(`${suite.devstack.api}/__control/library/reset`, { method: 'POST' })
    const { page, fake } = await open({ signedIn, script: { list_manifests: [manifest('1.0.0')], launch_tool: 9 } })
    await page.getByRole('button', { name: 'Launch' }).click()
    await expect.poll(() => fake.callsOf('launch_tool').length).toBe(1)
    await fake.emit('launch://start', { tool_id: 'beta-tool', pid: 9 })
    await fake.emit('launch://exit', { tool_id: 'beta-tool', pid: 9, exit_code: 0, playtime_ms: 65_000 })
    await expect.poll(() => fake.callsOf('set_tray_running').length).toBeGreaterThanOrEqual(2)
    if (signedIn) await expect.poll(reports).toEqual([expect.objectContaining({ tool_id: 'beta-tool', playtime_ms: 65_000 })])
    else {
      await new Promise((r) => setTimeout(r, 300))
      expect(await reports()).toEqual([])
    }
  })
})
