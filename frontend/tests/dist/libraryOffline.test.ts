// The library when the hosted backend stops answering: one online start lists the demo library (and stores its
// snapshot), then the devstack is stopped and the launcher starts again; the library still lists the demo tools
// and starts the installed one.
import { describe, expect, it } from 'vitest'
// @ts-expect-error the devstack is plain JavaScript without typings
import { DEMO_CATALOGUE } from '../../../devstack/lib/demo-catalogue.js'
import type { Page } from 'playwright-core'
import { setting } from '../rig/appConfig'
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

// The hosted backend as the page reaches it: every request refused at once, or accepted and never answered.
const BACKEND = new RegExp('^' + setting('TANVO_BACKEND_URL').replace(/[.*+?^${}()|[\]\\/]/g, '\\$&') + '/')
/** Cuts the page off the backend; the returned function lets held requests and later ones through. */
async function cutOff(page: Page, how: 'refused' | 'silent'): Promise<() => Promise<void>> {
  let release = () => {}
  const released = new Promise<void>((r) => (release = r))
  await page.route(BACKEND, async (route) => {
    if (how === 'refused') return route.abort('connectionrefused')
    await released
    await route.fallback().catch(() => {})
  })
  return async () => {
    release()
    await page.unroute(BACKEND)
  }
}
const UNREACHABLE = "Can't reach Tanvo right now. Check your connection and try again."
// The user check's time limit (catalogue/api/client.ts).
const USER_CHECK_LIMIT_MS = 10_000
describe('the library while the backend does not answer, under a paused clock', () => {
  /** Starts online, then cuts the backend off and pauses the page's clock; `age` lets the session's token go stale. */
  async function openPaused(root: string, how: 'refused' | 'silent', age = 0) {
    const a = await suite.open({ root, devstack: suite.devstack, script: { list_manifests: installed }, beforeLoad: (p) => p.clock.install() })
    await a.page.getByRole('button', { name: 'Settings' }).waitFor()
    const restore = await cutOff(a.page, how)
    await a.page.clock.pauseAt((await a.page.evaluate(() => Date.now())) + 1000)
    // An hour later the token is due for a refresh, which the client retries with growing pauses.
    if (age) await a.page.clock.fastForward(age)
    await a.page.getByRole('navigation', { name: 'Areas' }).getByRole('button', { name: 'Library' }).click()
    return { a, restore }
  }

  it('a snapshot on this device shows at once and is replaced by the answer when it comes', async () => {
    const root = suite.root({ settings: {}, session: suite.session })
    const online = await openLibrary(root)
    await expect.poll(() => rowNames(online, 'Not installed')).toEqual(['Old Notes', 'Demo Sketch'])
    await expect.poll(() => online.fake.callsOf('plugin:sql|execute').some((c) => String(c.args.query).startsWith('INSERT OR REPLACE INTO cache'))).toBe(true)
    await online.close()
    // Meanwhile the user got one more tool: the answer brings it, the snapshot does not have it.
    const purchases = (DEMO_CATALOGUE as { purchases: Array<Record<string, unknown>> }).purchases
    const more = { ...purchases[0], id: 'purchase-more', tool_id: 'focus-timer', created_at: '2026-12-31T00:00:00.000Z' }
    await fetch(`${suite.devstack.backend}/__control/tables/seed`, { method: 'POST', body: JSON.stringify({ purchases: [more, ...purchases] }) })
    try {
      const { a, restore } = await openPaused(root, 'silent')
      // No clock time passes: the snapshot needs no answer.
      await expect.poll(() => rowNames(a, 'Installed')).toEqual(['Hello Tanvo'])
      expect(await rowNames(a, 'Not installed')).toEqual(['Old Notes', 'Demo Sketch'])
      // The answers come: the list on screen follows, without leaving the page.
      await restore()
      await expect.poll(() => rowNames(a, 'Not installed')).toEqual(['Focus Timer', 'Old Notes', 'Demo Sketch'])
    } finally {
      await fetch(`${suite.devstack.backend}/__control/tables/seed`, { method: 'POST', body: JSON.stringify({ purchases }) })
    }
  })

  it('without a snapshot, a refused connection is "can\'t reach" at once, also while the token is due for a refresh', async () => {
    const { a } = await openPaused(suite.root({ settings: {}, session: suite.session }), 'refused', 3_600_000)
    await a.page.getByText(UNREACHABLE).waitFor()
    expect(await a.page.getByText('No tools yet').count()).toBe(0)
  })

  it('without a snapshot, a silent backend is "can\'t reach" after the time limit', async () => {
    const { a } = await openPaused(suite.root({ settings: {}, session: suite.session }), 'silent')
    await a.page.getByText('Loading your library…').waitFor()
    await a.page.clock.runFor(USER_CHECK_LIMIT_MS - 500)
    expect(await a.page.getByText(UNREACHABLE).count()).toBe(0)
    await a.page.clock.runFor(1000)
    await a.page.getByText(UNREACHABLE).waitFor()
  })
})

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
