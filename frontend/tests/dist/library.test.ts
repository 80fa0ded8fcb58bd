// Install state in the built page under the launcher's policy: hydration and the tray at start-up, the header's
// download value and the downloads panel driven by the launcher's events, cancel and remove.
import { describe, expect, it } from 'vitest'
import type { openApp } from '../rig/browser'
import { devstackSession } from '../rig/session'
import { useAppSuite } from '../rig/suite'

const suite = useAppSuite({
  devstack: true,
  // The store page, where the app opens, reads the hosted tables; without a devstack those reads are refused.
  offsiteAllowed: (u) => u.includes('/auth/v1/') || u.includes('/api/launcher/pair') || u.endsWith('/api/cart') || u.includes('/rest/v1/'),
})
const app = () => suite.app!

const manifest = (tool_id: string, version = '1.0.0') => ({ tool_id, version, size_bytes: 2048, install_dir: `/t/${tool_id}/${version}/install`, installed_at: 1, files: [] })

async function open(script: NonNullable<Parameters<typeof openApp>[2]>['script'] = {}) {
  // A session the devstack knows: one it refuses would end at start.
  const a = await suite.open({ root: suite.root({ settings: {}, session: await devstackSession(suite.devstack.backend) }), script })
  await a.page.getByRole('button', { name: 'Settings' }).waitFor()
  // The shell registers the install listeners at mount.
  await expect.poll(() => app().fake.listenerCount('launch://exit')).toBe(1)
  return a
}

const progress = (tool_id: string, downloaded: number, total: number | null, speed_bps = 0, state = 'running') =>
  app().fake.emit('download://progress', { tool_id, downloaded, total, speed_bps, state })

describe('start-up', () => {
  it('hydrates the installed and running tools and tells the tray, each listener registered once', async () => {
    const { fake } = await open({ list_manifests: [manifest('alpha'), manifest('beta')], list_running: ['beta'] })
    await expect.poll(() => fake.callsOf('set_tray_running').map((c) => c.args)).toEqual([{ names: ['beta'] }])
    for (const e of ['download://progress', 'download://done', 'launch://start', 'launch://exit']) expect(fake.listenerCount(e), e).toBe(1)
    await fake.emit('launch://start', { tool_id: 'alpha', pid: 3 })
    await expect.poll(() => fake.callsOf('set_tray_running').at(-1)?.args).toEqual({ names: ['beta', 'alpha'] })
    await fake.emit('launch://exit', { tool_id: 'beta', pid: 4, exit_code: 0, playtime_ms: 5 })
    await expect.poll(() => fake.callsOf('set_tray_running').at(-1)?.args).toEqual({ names: ['alpha'] })
  })
})

describe('downloads panel', () => {
  it('starts empty with its sentence and no group labels', async () => {
    const { page } = await open()
    await page.getByRole('button', { name: 'Downloads', exact: true }).click()
    const panel = page.getByRole('dialog', { name: 'Downloads' })
    await expect.poll(() => panel.getByRole('heading', { name: 'Downloads' }).count()).toBe(1)
    expect(await panel.textContent()).toBe('DownloadsNothing downloading right now.')
  })

  it('follows progress and done events, and the header shows the download value', async () => {
    const { page } = await open()
    await progress('beta-tool', 512 * 1024, 2 * 1024 * 1024, 1024 * 1024)
    const header = page.getByRole('button', { name: 'Downloads, 25%' })
    await header.waitFor()
    await header.click()
    const panel = page.getByRole('dialog', { name: 'Downloads' })
    const bar = panel.getByRole('progressbar', { name: 'beta-tool download' })
    await expect.poll(() => bar.getAttribute('aria-valuenow')).toBe('25')
    expect(await panel.getByText('512.0 KB of 2.0 MB · 1.0 MB/s · 2s left').count()).toBe(1)
    expect(await panel.getByText('Nothing downloading right now.').count()).toBe(0)

    await progress('other', 3.2 * 1024 * 1024, null, 1.1 * 1024 * 1024)
    await expect.poll(() => panel.getByText('3.2 MB · 1.1 MB/s', { exact: true }).count()).toBe(1)
    // An unknown total counts 0 while its bytes still count: the header's value is capped at 100.
    await expect.poll(() => page.getByRole('button', { name: /^Downloads, / }).getAttribute('aria-label')).toBe('Downloads, 100%')

    await app().fake.emit('download://done', { tool_id: 'beta-tool', archive_path: '/t/beta-tool/1.0/install', sha256: 'ab' })
    await expect.poll(() => panel.getByText('Finished').count()).toBe(1)
    expect(await panel.getByText('Installed', { exact: true }).count()).toBe(1)
    expect(await panel.getByRole('progressbar', { name: 'beta-tool download' }).count()).toBe(0)
    await panel.getByRole('button', { name: 'Remove beta-tool' }).click()
    await expect.poll(() => panel.getByText('Finished').count()).toBe(0)
    expect(app().fake.callsOf('cancel_download')).toEqual([])
  })

  it('cancel calls cancel_download and forgets the row; a late cancelled event shows the id and no version', async () => {
    const { page, fake } = await open({ cancel_download: null })
    await progress('gamma', 10, 100)
    await page.getByRole('button', { name: /^Downloads/ }).click()
    const panel = page.getByRole('dialog', { name: 'Downloads' })
    await panel.getByRole('button', { name: 'Cancel gamma' }).click()
    await expect.poll(() => fake.callsOf('cancel_download').map((c) => c.args)).toEqual([{ toolId: 'gamma' }])
    await expect.poll(() => panel.getByRole('button', { name: 'Cancel gamma' }).count()).toBe(0)
    await progress('gamma', 0, null, 0, 'cancelled')
    await expect.poll(() => panel.getByText('Cancelled', { exact: true }).count()).toBe(1)
    expect(await panel.getByText('gamma', { exact: true }).count()).toBe(1)
    expect(await panel.textContent()).not.toContain('v')
    await expect.poll(() => page.getByRole('button', { name: 'Downloads', exact: true }).count()).toBe(1)
  })
})

describe('automatic tool update', () => {
  const DAY = 86_400_000
  const control = (path: string, body: unknown) => fetch(`${suite.devstack.backend}/__control/tables/${path}`, { method: 'POST', body: JSON.stringify(body) })
  const catalogueQueries = async () =>
    ((await (await control('log', {})).json()) as Array<{ table: string; query: string }>).filter((r) => r.table === 'tools' && r.query.includes('status=eq.approved') && r.query.includes('id=in.'))

  it('at start-up installs exactly the newer, not running tool, once in 24 hours; a future check time does not block it', async () => {
    await control('reset', {})
    const row = (id: string, version: string) => ({ id, slug: id, title: id.toUpperCase(), version, status: 'approved' })
    await control('seed', { tools: [row('alpha', '1.3'), row('beta', '2.0'), row('gamma', '1.0')] })
    await fetch(`${suite.devstack.api}/__control/build`, { method: 'POST', body: JSON.stringify({ toolId: 'alpha', version: '1.3', files: [{ path: 'a', content: 'a' }] }) })
    const root = suite.root({ session: await devstackSession(suite.devstack.backend), settings: { autoUpdateTools: true } })
    const { page, fake } = await suite.open({
      root,
      devstack: suite.devstack,
      script: { list_manifests: [manifest('alpha', '1.2.9'), manifest('beta', '1.0'), manifest('gamma', '1.0.0')], list_running: ['beta'], install_build: manifest('alpha', '1.3') },
      // A clock that was set back: the stored time lies days ahead.
      beforeLoad: async (page) => {
        await page.addInitScript((t) => localStorage.getItem('tanvo_tool_update_last_check') ?? localStorage.setItem('tanvo_tool_update_last_check', t), String(Date.now() + 3 * DAY))
      },
    })
    await expect.poll(() => fake.callsOf('install_build').map((c) => c.args.toolId)).toEqual(['alpha'])
    expect(fake.callsOf('install_build')[0]!.args.manifestUrl).toMatch(/\/api\/tools\/alpha\/build\/1\.3\/manifest\?os=linux&arch=x86_64$/)
    expect(await catalogueQueries()).toHaveLength(1)
    const stored = Number(await page.evaluate(() => localStorage.getItem('tanvo_tool_update_last_check')))
    expect(Math.abs(stored - Date.now())).toBeLessThan(60_000)
    await page.getByRole('button', { name: /^Downloads/ }).click()
    await expect.poll(() => page.getByRole('dialog', { name: 'Downloads' }).getByText('v1.3 · Installed').count()).toBe(1)

    // A second start within the day checks nothing.
    await page.reload()
    await expect.poll(() => fake.callsOf('list_manifests').length).toBe(2)
    await page.waitForTimeout(500)
    expect(await catalogueQueries()).toHaveLength(1)
    expect(fake.callsOf('install_build')).toHaveLength(1)
  })
})
