// The product page in the built page under the launcher's policy, against the devstack's demo catalogue and the
// demo account: from the store to a paid tool and into the cart, a free tool claimed, the parental PIN prompt and
// the cinema key, the owned and installed card driven by the launcher's events, and which maker websites reach the
// system browser.
import { webcrypto } from 'node:crypto'
import { beforeEach, describe, expect, it } from 'vitest'
// @ts-expect-error the devstack is plain JavaScript without typings
import { DEMO_CATALOGUE } from '../../../devstack/lib/demo-catalogue.js'
import { setting } from '../rig/appConfig'
import type { AppPage, openApp } from '../rig/browser'
import { useAppSuite } from '../rig/suite'

const WEB_ORIGIN = setting('TANVO_WEB_ORIGIN')

type Row = Record<string, unknown>
const catalogue = DEMO_CATALOGUE as { users: Row[]; tools: Row[] } & Record<string, Row[]>
// Makers whose websites are not web addresses, each with a tool of its own.
const ODD_SITES: Array<[string, string]> = [
  ['script', 'javascript:alert(document.domain)'],
  ['file', 'file:///etc/passwd'],
  ['scheme', 'tanvo://install/hello-tanvo'],
  ['plain', 'www.odd.example'],
]
const oddUsers = ODD_SITES.map(([name, site], i) => ({
  ...catalogue.users[1],
  id: `c0000000-0000-4000-8000-0000000001${i}0`,
  username: `odd-${name}`,
  manufacturer_name: `Odd ${name} Studio`,
  manufacturer_website: site,
}))
const oddTools = oddUsers.map((u, i) => ({ ...catalogue.tools[2], id: `odd-${i}`, slug: `odd-${i}`, title: `Odd Tool ${i}`, creator_id: u.id, boost_until: null }))

const suite = useAppSuite({
  devstack: true,
  signIn: true,
  setup: async (devstack) => {
    const seed = { ...catalogue, users: [...catalogue.users, ...oddUsers], tools: [...catalogue.tools, ...oddTools] }
    const res = await fetch(`${devstack.backend}/__control/tables/seed`, { method: 'POST', body: JSON.stringify(seed) })
    if (!res.ok) throw new Error(`seed: ${res.status}`)
    await fetch(`${devstack.api}/__control/build`, {
      method: 'POST',
      body: JSON.stringify({ toolId: 'hello-tanvo', slug: 'hello-tanvo', version: '1.0.0', entrypoint: 'run', files: [{ path: 'run', content: '#!/bin/sh\n', executable: true }] }),
    })
  },
})
beforeEach(() => fetch(`${suite.devstack.api}/__control/cart/reset`, { method: 'POST', body: '{}' }))

async function open(options: { settings?: Record<string, unknown>; script?: NonNullable<Parameters<typeof openApp>[2]>['script'] } = {}) {
  const root = suite.root({ settings: options.settings ?? {}, session: suite.session })
  const app = await suite.open({ root, devstack: suite.devstack, script: options.script })
  await app.page.getByRole('navigation', { name: 'Areas' }).waitFor()
  return app
}

/** Opens a product page the way a tanvo:// link does. */
async function openProduct(a: AppPage, slug: string) {
  await expect.poll(() => a.fake.listenerCount('deep-link://new-url')).toBeGreaterThan(0)
  await a.fake.emit('deep-link://new-url', [`tanvo://detail/${slug}`])
}

const heading = (a: AppPage, name: string) => a.page.getByRole('heading', { level: 1, name })
const card = (a: AppPage) => a.page.getByRole('region', { name: 'Get this tool' })
const details = (a: AppPage) => a.page.getByRole('region', { name: 'Details' })
const cinema = (a: AppPage) => a.page.getByRole('button', { name: 'Cinema mode' })
const detailRows = (a: AppPage) => details(a).getByRole('term').evaluateAll((ts) => ts.map((t) => `${t.textContent}=${t.nextElementSibling?.textContent}`))

async function parentalLock(pin: string, maxAge: number) {
  const salt = '6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b'
  const key = await webcrypto.subtle.importKey('raw', new TextEncoder().encode(pin), 'PBKDF2', false, ['deriveBits'])
  const bits = await webcrypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: new TextEncoder().encode(salt), iterations: 100_000 }, key, 256)
  return { parentalLock: { pinHash: Buffer.from(bits).toString('hex'), salt, maxAge } }
}

describe('buying', () => {
  it('from the store to a paid tool: everything the page shows, then into the cart and back', async () => {
    const a = await open()
    await a.page.getByRole('button', { name: /Pixel Forge/ }).first().click()
    await heading(a, 'Pixel Forge').waitFor()
    const page = a.page
    expect(await page.getByText('Creative', { exact: true }).first().isVisible()).toBe(true)
    expect(await page.getByText('4.8 ★').count()).toBe(1)
    expect(await page.getByText('by Lena Brandt').count()).toBe(1)
    expect(await page.getByText('0+', { exact: true }).locator('xpath=..').textContent()).toBe(
      '0+Age rating 0: general, no restricted content (IARC) · Purchases inside the software or game Report a wrong rating',
    )
    // The creator's page blocks, then the versions, newest first.
    await page.getByRole('heading', { name: 'Draw, animate, export' }).waitFor()
    const news = page.getByRole('region', { name: "What's new" })
    expect(await news.getByRole('listitem').first().textContent()).toMatch(/^v0\.9\.0 5 December 2026/)
    expect(await news.getByRole('heading', { name: 'Animation' }).count()).toBe(1)
    await news.getByRole('button', { name: 'Older versions (2)' }).click()
    await news.getByText('Fixes a crash when a palette is empty.').waitFor()
    expect(await page.getByRole('region', { name: 'System requirements' }).getByText(/4 GB RAM/).textContent()).toBe(
      'Linux, macOS or Windows\n4 GB RAM\n  A drawing tablet is optional',
    )
    expect(await detailRows(a)).toEqual(['Version=v0.9.0', 'Runs on=LinuxmacOSWindows', 'Developer=Lena Brandt', 'Publisher=Lena Brandt'])
    expect(await details(a).getByRole('button').count()).toBe(0)
    expect(await page.getByRole('region', { name: 'Security updates' }).getByRole('listitem').textContent()).toBe(
      'Security updates until 31 December 2028, as stated by the manufacturer.',
    )

    expect(await card(a).textContent()).toContain('19.50 €incl. VAT')
    await card(a).getByRole('button', { name: 'Add to cart' }).click()
    const cart = page.getByRole('complementary', { name: 'Cart' })
    await cart.getByRole('link', { name: 'Pixel Forge' }).or(cart.getByText('Pixel Forge')).first().waitFor()
    await page.getByRole('button', { name: 'Cart, 1 item' }).waitFor()

    await page.keyboard.press('Escape')
    // Added: the card says so and leads back to the cart.
    await card(a).getByRole('button', { name: 'In your cart' }).click()
    await cart.waitFor()
    expect(await card(a).getByRole('button', { name: 'Add to cart' }).count()).toBe(0)
    await page.keyboard.press('Escape')
    await page.getByRole('button', { name: 'Report a wrong rating' }).click()
    await expect.poll(() => a.fake.opened).toEqual([`${WEB_ORIGIN}/tools/pixel-forge#report-rating`])
    await page.getByRole('button', { name: 'Back' }).click()
    await expect.poll(() => heading(a, 'Pixel Forge').count()).toBe(0)
    expect(await page.getByRole('navigation', { name: 'Areas' }).getByRole('button', { name: 'Store' }).getAttribute('aria-current')).toBe('page')
  })

  it('a free tool goes into the cart and is claimed from there', async () => {
    const a = await open()
    await openProduct(a, 'focus-timer')
    await heading(a, 'Focus Timer').waitFor()
    await card(a).getByText('Free', { exact: true }).waitFor()
    await card(a).getByRole('button', { name: 'Add to cart' }).click()
    const cart = a.page.getByRole('complementary', { name: 'Cart' })
    await cart.getByRole('checkbox', { name: /^I accept the Terms/ }).check()
    await cart.getByRole('checkbox', { name: 'I expressly request that performance of the contract begins immediately.' }).check()
    await cart.getByRole('checkbox', { name: 'I acknowledge that my right of withdrawal lapses once performance begins.' }).check()
    await cart.getByRole('button', { name: 'Get for free' }).click()
    await expect.poll(() => a.page.getByRole('navigation', { name: 'Areas' }).getByRole('button', { name: 'Library' }).getAttribute('aria-current')).toBe('page')
    // The claim made it the user's: the library lists it.
    await a.page.getByRole('main').getByText('Focus Timer').first().waitFor()
  })

  it('a free claim from the cart while the library is open shows the tool there at once', async () => {
    // Not claimed yet (an earlier test may have).
    await fetch(`${suite.devstack.backend}/__control/tables/seed`, { method: 'POST', body: JSON.stringify({ purchases: catalogue.purchases }) })
    const item = { tool_id: 'focus-timer', title: 'Focus Timer', slug: 'focus-timer', cover_url: null, price_eur: 0, original_price_eur: null, no_update_commitment: false }
    await fetch(`${suite.devstack.api}/__control/cart/seed`, { method: 'POST', body: JSON.stringify({ userId: (suite.session as { user: { id: string } }).user.id, items: [item] }) })
    const a = await open()
    await a.page.getByRole('navigation', { name: 'Areas' }).getByRole('button', { name: 'Library' }).click()
    const library = a.page.getByRole('complementary', { name: 'Your library' })
    await library.getByRole('button', { name: 'Hello Tanvo' }).waitFor()
    expect(await library.getByRole('button', { name: 'Focus Timer' }).count()).toBe(0)
    await a.page.getByRole('button', { name: 'Cart, 1 item' }).click()
    const cart = a.page.getByRole('complementary', { name: 'Cart' })
    await cart.getByRole('checkbox', { name: /^I accept the Terms/ }).check()
    await cart.getByRole('checkbox', { name: 'I expressly request that performance of the contract begins immediately.' }).check()
    await cart.getByRole('checkbox', { name: 'I acknowledge that my right of withdrawal lapses once performance begins.' }).check()
    await cart.getByRole('button', { name: 'Get for free' }).click()
    await library.getByRole('button', { name: 'Focus Timer' }).waitFor()
  })

  it('a refused add shows the API text under the card and leaves the cart closed', async () => {
    const item = { tool_id: 'synth-pad', title: 'Synth Pad', slug: 'synth-pad', cover_url: null, price_eur: 18, original_price_eur: 24, no_update_commitment: false }
    const a = await open()
    await openProduct(a, 'synth-pad')
    await heading(a, 'Synth Pad').waitFor()
    // Put into the cart elsewhere after this launcher read it: the page does not know, the API refuses.
    await fetch(`${suite.devstack.api}/__control/cart/seed`, { method: 'POST', body: JSON.stringify({ userId: (suite.session as { user: { id: string } }).user.id, items: [item] }) })
    await card(a).getByRole('button', { name: 'Add to cart' }).click()
    await card(a).getByRole('alert').filter({ hasText: 'Already in your cart' }).waitFor()
    expect(await card(a).getByRole('button', { name: 'Add to cart' }).isEnabled()).toBe(true)
    expect(await a.page.getByRole('complementary', { name: 'Cart' }).count()).toBe(0)
  })
})

// An install link that cannot go on says why, where the user is: under the tool's card (with "Try again") and in
// the downloads panel, or on the sign-in screen when nobody is signed in.
describe('install links that cannot go on', () => {
  const refuse = (toolId: string, status: number | null, body?: unknown) =>
    fetch(`${suite.devstack.api}/__control/library/download`, { method: 'POST', body: JSON.stringify({ toolId, status, body }) })

  it.each<[string, string, string, [number, unknown] | null, string]>([
    ['a tool without a download', 'focus-timer', 'Focus Timer', null, 'There is no download for this tool yet. Please try again later.'],
    ['a tool the account may not download', 'hello-tanvo', 'Hello Tanvo', [403, { error: 'forbidden' }], 'Tanvo did not allow this download. Check that you own this tool, then try again.'],
  ])('%s: the page and the downloads panel say why', async (_name, id, title, refusal, text) => {
    if (refusal) await refuse(id, ...refusal)
    try {
      const a = await open()
      await expect.poll(() => a.fake.listenerCount('deep-link://new-url')).toBeGreaterThan(0)
      await a.fake.emit('deep-link://new-url', [`tanvo://install/${id}`])
      await heading(a, title).waitFor()
      await expect.poll(() => a.page.getByRole('main').getByRole('alert').textContent()).toBe(text)
      await a.page.getByRole('main').getByRole('button', { name: 'Try again' }).waitFor()
      await a.page.getByRole('button', { name: /^Downloads/ }).click()
      const panel = a.page.getByRole('dialog', { name: 'Downloads' })
      await panel.getByRole('list', { name: 'Finished' }).getByText(text).waitFor()
      expect(a.fake.callsOf('install_build')).toEqual([])
    } finally {
      if (refusal) await refuse(id, null)
    }
  })

  it('nobody signed in: the sign-in screen says to sign in first, and nothing installs', async () => {
    const a = await suite.open({ root: suite.root({ settings: {}, session: null }), devstack: suite.devstack })
    await a.page.getByText('Sign in with your Tanvo account.').waitFor()
    await expect.poll(() => a.fake.listenerCount('deep-link://new-url')).toBeGreaterThan(0)
    await a.fake.emit('deep-link://new-url', ['tanvo://install/hello-tanvo'])
    await a.page.getByRole('alert').getByText('Sign in to install Hello Tanvo. Its page opens once you are signed in.').waitFor()
    expect(a.fake.callsOf('install_build')).toEqual([])
  })
})

describe('parental lock and cinema mode', () => {
  it('a tool above the limit asks for the PIN: "t" in the field is typed, a wrong PIN stays, the right one shows the tool', async () => {
    const a = await open({ settings: await parentalLock('2468', 12) })
    await openProduct(a, 'dungeon-of-dusk')
    const page = a.page
    await page.getByRole('heading', { name: 'This game is rated 16' }).waitFor()
    expect(await page.getByText('Parental controls on this computer hide games rated above 12. Enter the PIN to show it until the launcher restarts.').count()).toBe(1)
    const field = page.getByRole('textbox', { name: 'PIN' }).or(page.getByLabel('PIN'))
    await field.click()
    await page.keyboard.press('t')
    expect(await field.inputValue()).toBe('t')
    await field.fill('1357')
    await page.getByRole('button', { name: 'Unlock' }).click()
    await page.getByRole('alert').filter({ hasText: 'Wrong PIN.' }).waitFor()
    expect(await field.inputValue()).toBe('1357')
    expect(await heading(a, 'Dungeon of Dusk').count()).toBe(0)

    await field.fill('2468')
    await page.getByRole('button', { name: 'Unlock' }).click()
    await heading(a, 'Dungeon of Dusk').waitFor()
    // The "t" typed into the PIN field did not switch cinema mode on.
    expect(await cinema(a).getAttribute('aria-pressed')).toBe('false')
    expect(await page.getByText('16+', { exact: true }).locator('xpath=..').textContent()).toBe(
      '16+Age rating 16 (PEGI) · Fantasy violence, Horror · Gambling, simulated gambling or loot boxes · Users can chat with or contact other users Report a wrong rating',
    )
    expect(await page.getByText(/^Responsible person in the EU: /).textContent()).toBe(
      'Responsible person in the EU: Tanvo GmbH, Friedrichstraße 68, 10117 Berlin, Germany, support@tanvo.app.',
    )
    expect(await page.getByText(/^Contains flashing lights\./).textContent()).toBe('Contains flashing lights.\nTake a break at least every hour.')

    await page.locator('body').click({ position: { x: 5, y: 400 } })
    await page.keyboard.press('t')
    expect(await cinema(a).getAttribute('aria-pressed')).toBe('true')
    await page.keyboard.press('Control+t')
    await page.keyboard.press('Alt+t')
    expect(await cinema(a).getAttribute('aria-pressed')).toBe('true')
    await page.keyboard.press('Shift+T')
    expect(await cinema(a).getAttribute('aria-pressed')).toBe('false')
    await cinema(a).click()
    expect(await cinema(a).getAttribute('aria-pressed')).toBe('true')
  })

  it('a tool without rating passes the limit; one rated 12 passes a limit of 12', async () => {
    const a = await open({ settings: await parentalLock('2468', 12) })
    await openProduct(a, 'garden-planner')
    await heading(a, 'Garden Planner').waitFor()
    await openProduct(a, 'tile-tactics')
    await heading(a, 'Tile Tactics').waitFor()
    expect(await a.page.getByRole('heading', { name: /^This game is rated/ }).count()).toBe(0)
  })

  it('an unknown slug shows "Tool not found"', async () => {
    const a = await open()
    await openProduct(a, 'no-such-tool')
    await a.page.getByText('Tool not found').waitFor()
  })
})

describe('owned tools', () => {
  const record = (version: string) => ({ tool_id: 'hello-tanvo', version, size_bytes: 1536, install_dir: '/t/hello-tanvo/install', installed_at: 1, files: [] })

  it('installed with a newer catalogue version: update offer, launch until the launcher says it runs, support and the maker site', async () => {
    const a = await open({ script: { list_manifests: [record('0.9.0')], launch_tool: 4242 } })
    await openProduct(a, 'hello-tanvo')
    const c = card(a)
    await c.getByText('You own this tool').waitFor()
    expect(await c.getByRole('button').allTextContents()).toEqual(['Launch', 'Update to v1.0.0', 'Uninstall', 'Support'])
    expect(await detailRows(a)).toEqual(['Version=v1.0.0', 'Runs on=Linux', 'Size=1.5 KB', 'Installed=v0.9.0', 'Developer=Mira Hoffmann', 'Publisher=Mira Hoffmann'])

    await c.getByRole('button', { name: 'Launch' }).click()
    await expect.poll(() => a.fake.callsOf('launch_tool').map((x) => x.args)).toEqual([{ toolId: 'hello-tanvo', toolSlug: 'hello-tanvo' }])
    await a.fake.emit('launch://start', { tool_id: 'hello-tanvo', pid: 4242 })
    const running = c.getByRole('button', { name: 'Running' })
    await running.waitFor()
    expect(await running.isDisabled()).toBe(true)
    await a.fake.emit('launch://exit', { tool_id: 'hello-tanvo', pid: 4242, exit_code: 0, playtime_ms: 3000 })
    await c.getByRole('button', { name: 'Launch' }).waitFor()

    await c.getByRole('button', { name: 'Uninstall' }).click()
    await c.getByText('Uninstall "Hello Tanvo"?').waitFor()
    await c.getByRole('button', { name: 'Cancel' }).click()

    await c.getByRole('button', { name: 'Support' }).click()
    await details(a).getByRole('button', { name: 'Mira Hoffmann' }).first().click()
    await expect.poll(() => a.fake.opened).toEqual([`${WEB_ORIGIN}/dashboard/messages?tool=hello-tanvo`, 'https://mira.example/'])
  })

  it('installed and current offers "Reinstall"', async () => {
    const a = await open({ script: { list_manifests: [record('1.0.0')] } })
    await openProduct(a, 'hello-tanvo')
    await card(a).getByText('You own this tool').waitFor()
    expect(await card(a).getByRole('button').allTextContents()).toEqual(['Launch', 'Reinstall', 'Uninstall', 'Support'])
  })

  it('owned but not installed: "Install" asks the launcher to install, and the finished install offers "Launch"', async () => {
    const a = await open({ script: { install_build: (args: Record<string, unknown>) => ({ ...record('1.0.0'), tool_id: args.toolId }) } })
    await openProduct(a, 'hello-tanvo')
    await card(a).getByRole('button', { name: 'Install' }).click()
    await card(a).getByRole('button', { name: 'Launch' }).waitFor()
    const { accessToken, deviceToken } = a.fake.storedTokens()
    expect(a.fake.callsOf('install_build').map((c) => c.args)).toEqual([
      {
        toolId: 'hello-tanvo',
        manifestUrl: `${WEB_ORIGIN}/api/tools/hello-tanvo/build/1.0.0/manifest?os=linux&arch=x86_64`,
        authToken: accessToken,
        deviceToken,
        installRootOverride: null,
      },
    ])
    expect(await detailRows(a)).toContain('Installed=v1.0.0')
  })

  it.each(ODD_SITES.map(([name], i) => [name, i] as const))('a maker website that is not a web address (%s) shows the name without a button', async (_name, i) => {
    const a = await open()
    await openProduct(a, `odd-${i}`)
    await heading(a, `Odd Tool ${i}`).waitFor()
    const name = `Odd ${ODD_SITES[i]![0]} Studio`
    expect(await detailRows(a)).toEqual(expect.arrayContaining([`Developer=${name}`, `Publisher=${name}`]))
    expect(await details(a).getByRole('button').count()).toBe(0)
    expect(a.fake.callsOf('plugin:opener|open_url')).toEqual([])
  })
})
