// The library when the hosted backend stops answering: one online start lists the demo library (and stores its
// snapshot), then the devstack is stopped and the launcher starts again; the library still lists the demo tools
// and starts the installed one.
import { describe, expect, it } from 'vitest'
// @ts-expect-error the devstack is plain JavaScript without typings
import { DEMO_CATALOGUE } from '../../../devstack/lib/demo-catalogue.js'
import type { AppPage } from '../rig/browser'
import { useAppSuite } from '../rig/suite'

const suite = useAppSuite({
  devstack: true,
  signIn: true,
  setup: (devstack) => fetch(`${devstack.backend}/__control/tables/seed`, { method: 'POST', body: JSON.stringify(DEMO_CATALOGUE) }),
})

const installed = [{ tool_id: 'hello-tanvo', version: '1.0.0', size_bytes: 4096, install_dir: '/t/hello-tanvo/1.0.0/install', installed_at: 1, files: [] }]
const sidebar = (a: AppPage) => a.page.getByRole('complementary', { name: 'Your library' })
const rowNames = (a: AppPage, group: string) =>
  sidebar(a).getByRole('list', { name: group, exact: true }).getByRole('button').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')))

async function openLibrary(root: string) {
  const a = await suite.open({ root, devstack: suite.devstack, script: { list_manifests: installed, launch_tool: 77 } })
  await a.page.getByRole('navigation', { name: 'Areas' }).getByRole('button', { name: 'Library' }).click()
  return a
}

describe('the library without the backend', () => {
  it('still lists and starts the demo tool after the backend stops answering', async () => {
    const root = suite.root({ settings: {}, session: suite.session })
    const online = await openLibrary(root)
    await expect.poll(() => rowNames(online, 'Installed')).toEqual(['Hello Tanvo'])
    expect(await rowNames(online, 'Not installed')).toEqual(['Old Notes', 'Demo Sketch'])
    await expect.poll(() => online.fake.callsOf('plugin:sql|execute').some((c) => String(c.args.query).startsWith('INSERT OR REPLACE INTO cache'))).toBe(true)
    await online.close()

    await suite.devstack.stop()
    const offline = await openLibrary(root)
    await expect.poll(() => rowNames(offline, 'Installed')).toEqual(['Hello Tanvo'])
    expect(await rowNames(offline, 'Not installed')).toEqual(['Old Notes', 'Demo Sketch'])
    expect(await offline.page.getByText('No tools yet').count()).toBe(0)

    const panel = offline.page.getByRole('article', { name: 'Hello Tanvo' })
    await panel.getByRole('button', { name: 'Launch' }).click()
    await expect.poll(() => offline.fake.callsOf('launch_tool').map((c) => c.args)).toEqual([{ toolId: 'hello-tanvo', toolSlug: 'hello-tanvo' }])
    await offline.fake.emit('launch://start', { tool_id: 'hello-tanvo', pid: 77 })
    await panel.getByRole('button', { name: 'Running' }).waitFor()
    await expect.poll(() => panel.getByText('Last opened').locator('xpath=..').textContent()).toBe('Last openedToday')
  })
})
