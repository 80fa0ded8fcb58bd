// The cart panel in Chromium under the launcher's policy, against the devstack's cart API: a free claim that ends
// in the library, a paid order through the South-African notice to the browser, and a payment address that is
// not https: never reaching the opener.
import { beforeEach, expect, it } from 'vitest'
import { setting } from '../rig/appConfig'
import { useAppSuite } from '../rig/suite'

const WEB_ORIGIN = setting('TANVO_WEB_ORIGIN')

const suite = useAppSuite({ devstack: true, signIn: true })
const session = () => suite.session as { user: { id: string } }

beforeEach(() => cartControl('reset'))

async function cartControl<T = unknown>(name: string, body: unknown = {}): Promise<T> {
  const res = await fetch(`${suite.devstack.api}/__control/cart/${name}`, { method: 'POST', body: JSON.stringify(body) })
  return (await res.json()) as T
}

const item = (tool_id: string, title: string, price_eur: number) => ({
  tool_id,
  title,
  slug: tool_id,
  cover_url: null,
  price_eur,
  original_price_eur: null,
  no_update_commitment: false,
})

type Order = { path: string; body: Record<string, unknown> }

/** A signed-in launcher whose cart holds `items`; the cart opened from the header once start-up has read it. */
async function openCart(items: unknown[]) {
  await cartControl('seed', { userId: session().user.id, items })
  const root = suite.root({ settings: {}, session: session() })
  const app = await suite.open({ root, devstack: suite.devstack })
  const count = items.length
  // The start-up read fills the header's badge before the panel is ever opened.
  await app.page.getByRole('button', { name: `Cart, ${count} item${count === 1 ? '' : 's'}` }).click()
  const panel = app.page.getByRole('complementary', { name: 'Cart' })
  await panel.getByRole('heading', { name: `Cart ${count}` }).waitFor()
  return { page: app.page, fake: app.fake, panel }
}

const TERMS = /^I accept the Terms/
const IMMEDIATE = 'I expressly request that performance of the contract begins immediately.'
const WITHDRAWAL = 'I acknowledge that my right of withdrawal lapses once performance begins.'

it('a free cart is claimed once both performance boxes are ticked, and the library opens', async () => {
  const { page, panel, fake } = await openCart([item('focus-timer', 'Focus Timer', 0)])
  const button = panel.getByRole('button', { name: 'Get for free' })
  expect(await panel.getByRole('checkbox', { name: /^I accept the Terms \(viewable in the browser at\s*127\.0\.0\.1\/terms\s*\)\.$/ }).count()).toBe(1)
  expect(await panel.getByText(/VAT/).count()).toBe(0)

  await panel.getByRole('checkbox', { name: TERMS }).check()
  await panel.getByRole('checkbox', { name: IMMEDIATE }).check()
  expect(await button.isDisabled()).toBe(true)
  await panel.getByRole('checkbox', { name: WITHDRAWAL }).uncheck()
  await panel.getByRole('checkbox', { name: WITHDRAWAL }).check()
  expect(await button.isEnabled()).toBe(true)
  await button.click()

  await expect.poll(() => page.getByRole('navigation', { name: 'Areas' }).getByRole('button', { name: 'Library' }).getAttribute('aria-current')).toBe('page')
  expect(await page.getByRole('complementary', { name: 'Cart' }).count()).toBe(0)
  await page.getByRole('button', { name: 'Cart', exact: true }).waitFor()
  const orders = await cartControl<Order[]>('orders')
  expect(orders).toEqual([
    {
      path: '/api/cart/claim',
      userId: session().user.id,
      body: { withdrawalWaived: true, agbAccepted: true, noUpdateCommitmentAcknowledged: false, zaNoticeAccepted: false, languageConsentAccepted: false, client: 'launcher' },
    },
  ])
  expect(fake.opened).toEqual([])
})

it('a paid cart goes through the South-African notice, then the browser is asked for exactly the payment address', async () => {
  const notice = { heading: 'Information for buyers in South Africa', points: ['You may cancel within 7 days.', 'Prices include VAT.'], accept: 'I have read the information for South Africa' }
  await cartControl('script', { zaNotice: notice, checkoutUrl: 'https://checkout.tanvo.test/pay/cs_test_a1?locale=en' })
  const { panel, fake } = await openCart([item('ledger-lite', 'Ledger Lite', 8), item('synth-pad', 'Synth Pad', 18)])
  expect(await panel.getByText('26.00 €').count()).toBe(1)
  const button = panel.getByRole('button', { name: 'Order with obligation to pay' })
  await panel.getByRole('checkbox', { name: /^I accept the Terms and the Withdrawal Policy \(viewable in the browser at\s*127\.0\.0\.1\/terms\s*\)\.$/ }).check()
  await panel.getByRole('checkbox', { name: IMMEDIATE }).check()
  await panel.getByRole('checkbox', { name: WITHDRAWAL }).check()
  await button.click()

  const region = panel.getByRole('region', { name: notice.heading })
  await region.waitFor()
  expect(await region.getByRole('listitem').allTextContents()).toEqual(notice.points)
  expect(await panel.getByRole('alert').count()).toBe(0)
  expect(await panel.getByRole('checkbox', { name: WITHDRAWAL }).isChecked()).toBe(true)
  expect(await button.isDisabled()).toBe(true)
  expect(fake.opened).toEqual([])

  await region.getByRole('checkbox', { name: notice.accept }).check()
  await button.click()
  await panel.getByText('Payment in your browser').waitFor()
  expect(await panel.getByText('Stripe has been opened in your browser. After successful checkout you will be returned to the Launcher automatically.').count()).toBe(1)
  expect(fake.opened).toEqual(['https://checkout.tanvo.test/pay/cs_test_a1?locale=en'])
  const orders = await cartControl<Order[]>('orders')
  expect(orders.map((o) => [o.path, o.body.zaNoticeAccepted])).toEqual([
    ['/api/cart/checkout', false],
    ['/api/cart/checkout', true],
  ])
})

it('a payment address that is not https: is refused and never reaches the opener', async () => {
  await cartControl('script', { checkoutUrl: 'file:///etc/passwd' })
  const { panel, fake } = await openCart([item('pixel-forge', 'Pixel Forge', 19.5)])
  await panel.getByRole('checkbox', { name: TERMS }).check()
  await panel.getByRole('checkbox', { name: IMMEDIATE }).check()
  await panel.getByRole('checkbox', { name: WITHDRAWAL }).check()
  await panel.getByRole('button', { name: 'Order with obligation to pay' }).click()
  await panel.getByRole('alert').filter({ hasText: 'Stripe URL in response is not https' }).waitFor()
  expect(fake.opened).toEqual([])
  expect(fake.callsOf('plugin:opener|open_url')).toEqual([])
  expect(await panel.getByText('Payment in your browser').count()).toBe(0)
})

it('a cart answer that cannot be read shows one message with "Try again", which reads the cart again', async () => {
  await cartControl('seed', { userId: session().user.id, items: [{ ...item('ledger-lite', 'Ledger Lite', 8), price_eur: '8.00' }] })
  const a = await suite.open({ root: suite.root({ settings: {}, session: session() }), devstack: suite.devstack })
  await a.page.getByRole('button', { name: 'Cart', exact: true }).click()
  const panel = a.page.getByRole('complementary', { name: 'Cart' })
  await panel.getByRole('alert').waitFor()
  expect(await panel.getByRole('alert').allTextContents()).toEqual(["Couldn't load cart (unexpected answer)"])
  expect(await panel.getByText('Your cart is empty.').count()).toBe(0)
  await cartControl('seed', { userId: session().user.id, items: [item('ledger-lite', 'Ledger Lite', 8)] })
  await panel.getByRole('button', { name: 'Try again' }).click()
  await panel.getByRole('heading', { name: 'Cart 1' }).waitFor()
  expect(await panel.getByRole('alert').count()).toBe(0)
  expect(await panel.getByText('8.00 €').count()).toBeGreaterThan(0)
})

it('the payment notice follows the cart: gone once only free items are left; the terms address opens in the browser', async () => {
  const { panel, fake } = await openCart([item('ledger-lite', 'Ledger Lite', 8), item('focus-timer', 'Focus Timer', 0)])
  const terms = panel.getByRole('checkbox', { name: TERMS })
  await panel.getByRole('button', { name: '127.0.0.1/terms' }).click()
  expect(fake.opened).toEqual([`${WEB_ORIGIN}/terms`])
  expect(await terms.isChecked()).toBe(false)
  await terms.check()
  await panel.getByRole('checkbox', { name: IMMEDIATE }).check()
  await panel.getByRole('checkbox', { name: WITHDRAWAL }).check()
  await panel.getByRole('button', { name: 'Order with obligation to pay' }).click()
  await panel.getByText('Payment in your browser').waitFor()
  await panel.getByRole('listitem').filter({ hasText: 'Ledger Lite' }).getByRole('button', { name: 'Remove' }).click()
  await panel.getByRole('heading', { name: 'Cart 1' }).waitFor()
  await panel.getByRole('button', { name: 'Get for free' }).waitFor()
  expect(await panel.getByText('Payment in your browser').count()).toBe(0)
})
