// The library page and the links that lead to it, in the built page under the launcher's policy, against the
// devstack's demo catalogue and the demo account: what the library lists, an installation from the page, and the
// start-up and later links (also a link that arrived while the sign-in screen was shown).
import { beforeEach, describe, expect, it } from 'vitest'
// @ts-expect-error the devstack is plain JavaScript without typings
import { DEMO_CATALOGUE } from '../../../devstack/lib/demo-catalogue.js'
import { setting } from '../rig/appConfig'
import type { AppPage, openApp } from '../rig/browser'
import { useAppSuite } from '../rig/suite'
import { DEMO_USER as DEMO } from '../rig/devstackAccount'


const suite = useAppSuite({
  devstack: true,
  signIn: true,
  setup: async (devstack) => {
    await fetch(`${devstack.backend}/__control/tables/seed`, { method: 'POST', body: JSON.stringify(DEMO_CATALOGUE) })
    await fetch(`${devstack.api}/__control/build`, {
      method: 'POST',
      body: JSON.stringify({ toolId: 'hello-tanvo', slug: 'hello-tanvo', version: '1.0.0', entrypoint: 'run', files: [{ path: 'run', content: '#!/bin/sh\n', executable: true }] }),
    })
  },
})
beforeEach(() => suite.devstack.control('reset'))

function root(signedIn = true) {
  return suite.root({ settings: {}, ...(signedIn ? { session: suite.session } : { session: null }) })
}

async function open(options: { signedIn?: boolean; script?: NonNullable<Parameters<typeof openApp>[2]>['script'] } = {}) {
  return suite.open({ root: root(options.signedIn ?? true), devstack: suite.devstack, script: options.script })
}

const libraryArea = (a: AppPage) => a.page.getByRole('navigation', { name: 'Areas' }).getByRole('button', { name: 'Library' })
const sidebar = (a: AppPage) => a.page.getByRole('complementary', { name: 'Your library' })
const rowNames = (a: AppPage, group: string) => sidebar(a).getByRole('list', { name: group, exact: true }).getByRole('button').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')))

describe('the library page', () => {
  it('lists the demo library, shows the notes, installs from the page and moves the row', async () => {
    const a = await open()
    await libraryArea(a).click()
    await sidebar(a).waitFor()
    // Purchases newest first, then the account's own tool; nothing is installed yet.
    await expect.poll(() => rowNames(a, 'Not installed')).toEqual(['Hello Tanvo', 'Old Notes', 'Demo Sketch'])
    await sidebar(a).getByText('3 items').waitFor()
    const panel = a.page.getByRole('article', { name: 'Hello Tanvo' })
    await panel.getByRole('region', { name: "What's new in v1.0.0" }).getByText('First release.').waitFor()
    expect(await panel.getByText('Last opened').locator('xpath=..').textContent()).toBe('Last openedNever')

    await sidebar(a).getByRole('button', { name: 'Old Notes' }).click()
    await a.page.getByRole('article', { name: 'Old Notes' }).getByText('No longer sold').waitFor()
    await sidebar(a).getByRole('button', { name: 'Hello Tanvo' }).click()

    a.fake.answer('install_build', (args: Record<string, unknown>) => ({ tool_id: args.toolId, version: '1.0.0', size_bytes: 4096, install_dir: '/t/hello-tanvo/1.0.0/install', installed_at: 1, files: [] }))
    await panel.getByRole('button', { name: 'Install' }).click()
    await expect.poll(() => rowNames(a, 'Installed')).toEqual(['Hello Tanvo'])
    expect(await rowNames(a, 'Not installed')).toEqual(['Old Notes', 'Demo Sketch'])
    await panel.getByText('4.0 KB').waitFor()
    const { accessToken, deviceToken } = a.fake.storedTokens()
    expect(a.fake.callsOf('install_build').map((c) => c.args)).toEqual([
      {
        toolId: 'hello-tanvo',
        manifestUrl: `${setting('TANVO_WEB_ORIGIN')}/api/tools/hello-tanvo/build/1.0.0/manifest?os=linux&arch=x86_64`,
        authToken: accessToken,
        deviceToken,
        installRootOverride: null,
      },
    ])

    a.fake.answer('launch_tool', 77)
    await panel.getByRole('button', { name: 'Launch' }).click()
    await a.fake.emit('launch://start', { tool_id: 'hello-tanvo', pid: 77 })
    await panel.getByRole('button', { name: 'Running' }).waitFor()
    await sidebar(a).getByRole('img', { name: 'Running' }).waitFor()
  })

  it('the search and the Installed tab', async () => {
    const a = await open({ script: { list_manifests: [{ tool_id: 'demo-sketch', version: '0.1.0', size_bytes: 10 }] } })
    await libraryArea(a).click()
    await expect.poll(() => rowNames(a, 'Installed')).toEqual(['Demo Sketch'])
    await sidebar(a).getByRole('searchbox', { name: 'Search your library' }).fill('  NOTES ')
    await expect.poll(() => rowNames(a, 'Not installed')).toEqual(['Old Notes'])
    await sidebar(a).getByRole('button', { name: 'Installed', exact: true }).click()
    // The empty list says which filter leaves nothing, so it does not contradict the footer's count.
    await sidebar(a).getByText('Nothing in your library matches "NOTES".').waitFor()
    await sidebar(a).getByText('3 items').waitFor()
    await sidebar(a).getByRole('searchbox', { name: 'Search your library' }).fill('')
    await sidebar(a).getByRole('button', { name: 'Updates', exact: true }).click()
    await sidebar(a).getByText('Every installed tool is up to date.').waitFor()
  })
})

describe('links', () => {
  it('the first start-up link acts; of a later list only the first does too', async () => {
    const a = await open({ script: { 'plugin:deep-link|get_current': ['tanvo://payment-success?session_id=cs_1', 'tanvo://cart'] } })
    await sidebar(a).waitFor()
    expect(await a.page.getByRole('complementary', { name: 'Cart' }).count()).toBe(0)
    await a.fake.emit('deep-link://new-url', ['tanvo://cart', 'tanvo://payment-success'])
    await a.page.getByRole('complementary', { name: 'Cart' }).waitFor()
    // The second link of the list did nothing: the library stays below the open cart.
    expect(await sidebar(a).count()).toBe(1)
    await a.fake.emit('deep-link://new-url', ['tanvo://detail/hello-tanvo', 'tanvo://payment-success'])
    await expect.poll(() => sidebar(a).count()).toBe(0)
    expect(await a.page.getByRole('complementary', { name: 'Cart' }).count()).toBe(0)
    const store = a.page.getByRole('navigation', { name: 'Areas' }).getByRole('button', { name: 'Store' })
    expect(await store.getAttribute('aria-current')).toBe('page')
  })

  it('a link that came while the sign-in screen was shown is shown after signing in', async () => {
    const a = await open({ signedIn: false, script: { 'plugin:deep-link|get_current': ['tanvo://payment-success'] } })
    await a.page.getByText('Sign in with your Tanvo account.').waitFor()
    await a.page.getByLabel('Email').fill(DEMO.email)
    await a.page.getByLabel('Password').fill(DEMO.password)
    await a.page.getByRole('button', { name: 'Sign in' }).click()
    await expect.poll(() => rowNames(a, 'Not installed')).toEqual(['Hello Tanvo', 'Old Notes', 'Demo Sketch'])
  })

  it('an install link above the locked age limit neither opens the page nor installs', async () => {
    const lock = { pinHash: 'a'.repeat(64), salt: 'b7e2a9c0-1d3f-4e5a-9b8c-7d6e5f4a3b2c', maxAge: 12 }
    const r = suite.root({ settings: { parentalLock: lock }, session: suite.session })
    const a = await suite.open({ root: r, devstack: suite.devstack })
    await a.page.getByRole('button', { name: 'Settings' }).waitFor()
    await libraryArea(a).click()
    await sidebar(a).waitFor()
    const warnings: string[] = []
    a.page.on('console', (m) => void (m.type() === 'warning' && warnings.push(m.text())))
    await a.fake.emit('deep-link://new-url', ['tanvo://install/dungeon-of-dusk'])
    await expect.poll(() => warnings).toContain('[parental-lock] install link blocked for a game above the age limit')
    expect(await sidebar(a).count()).toBe(1)
    expect(a.fake.callsOf('install_build')).toEqual([])
  })
})
