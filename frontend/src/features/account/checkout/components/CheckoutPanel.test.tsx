// The cart panel against a stubbed maker API and the test bridge's opener: what the user sees for free and paid
// carts, the notice round trips and what reaches the browser.
import { act, render, screen, waitFor, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ParentalLockStore, PanelStore, RouteStore } from '../../../shell/stores'
import { FakeLauncher } from '../../../../../tests/rig/fakeLauncher'
import { CartStore } from '../../cart/stores/cart'
import { CheckoutPanel } from './CheckoutPanel'

vi.mock('../../client/backendClient', () => ({
  getAccessToken: async () => 'access-1',
  authHeaders: async () => ({ Authorization: 'Bearer access-1' }),
}))

const item = (tool_id: string, price_eur: number, extra: Record<string, unknown> = {}) => ({
  tool_id,
  title: `Tool ${tool_id}`,
  slug: tool_id,
  cover_url: null,
  price_eur,
  original_price_eur: null,
  no_update_commitment: false,
  ...extra,
})

type Handler = (body: Record<string, unknown>) => { status: number; body: unknown }
let cart: { items: unknown[]; total_eur: number; sales_notice?: string | null }
let cartStatus: number
let orderReplies: Handler[]
let orders: Array<{ path: string; body: Record<string, unknown> }>
let fake: FakeLauncher

beforeEach(() => {
  fake = new FakeLauncher()
  window.__TANVO_IPC__ = fake.bridge()
  cartStatus = 200
  orderReplies = []
  orders = []
  CartStore.setState({ items: [], total_eur: 0, sales_notice: null, loading: false, error: null })
  RouteStore.setState({ route: { id: 'store' } })
  // The lock as loaded at start, off: the cart shows every item.
  ParentalLockStore.setState({ ready: true, config: null, unlocked: false })
  PanelStore.setState({ open: 'cart' })
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const path = new URL(url).pathname
      const json = (status: number, body: unknown) => new Response(status === 204 ? null : JSON.stringify(body), { status })
      if (path === '/api/cart') return json(cartStatus, cart)
      if (path.startsWith('/api/cart/items/')) return json(500, {})
      const body = JSON.parse(init.body as string) as Record<string, unknown>
      orders.push({ path, body })
      const r = (orderReplies.shift() ?? (() => ({ status: 200, body: {} })))(body)
      return json(r.status, r.body)
    }),
  )
})
afterEach(() => {
  vi.unstubAllGlobals()
  fake.close()
})

const user = () => userEvent.setup()
const box = (name: string | RegExp) => screen.getByRole('checkbox', { name })
const tickRequired = async (u: ReturnType<typeof user>) => {
  await u.click(box(/^I accept the Terms/))
  await u.click(box('I expressly request that performance of the contract begins immediately.'))
  await u.click(box('I acknowledge that my right of withdrawal lapses once performance begins.'))
}

describe('a free cart', () => {
  beforeEach(() => {
    cart = { items: [item('a', 0), item('b', 0)], total_eur: 0, sales_notice: 'Winter sale: 20 % off' }
  })

  it('reads as free and leaves out what only a purchase needs', async () => {
    render(<CheckoutPanel />)
    await screen.findByText('Tool a')
    expect(screen.getByRole('heading', { name: 'Cart 2' })).toBeInTheDocument()
    expect(box(/^I accept the Terms \(viewable in the browser at\s*127\.0\.0\.1\/terms\s*\)\.$/)).not.toBeChecked()
    expect(screen.getByText('Total').nextSibling).toHaveTextContent('Free')
    for (const absent of [/Withdrawal Policy/, /VAT/, /license to use it/, /Winter sale/]) expect(screen.queryByText(absent)).toBeNull()
    expect(screen.getByText(/statutory warranty/)).toBeInTheDocument()
    expect(screen.getByText('Sold by Tanvo GmbH.')).toBeInTheDocument()
  })

  it('needs the terms and both performance boxes, claims, and opens the library', async () => {
    const u = user()
    render(<CheckoutPanel />)
    const button = await screen.findByRole('button', { name: 'Get for free' })
    await u.click(box(/^I accept the Terms/))
    await u.click(box('I expressly request that performance of the contract begins immediately.'))
    expect(button).toBeDisabled()
    await u.click(box('I acknowledge that my right of withdrawal lapses once performance begins.'))
    expect(button).toBeEnabled()
    cart = { items: [], total_eur: 0 }
    await u.click(button)
    await waitFor(() => expect(RouteStore.getState().route).toEqual({ id: 'library' }))
    expect(PanelStore.getState().open).toBeNull()
    expect(orders).toEqual([
      {
        path: '/api/cart/claim',
        body: { withdrawalWaived: true, agbAccepted: true, noUpdateCommitmentAcknowledged: false, zaNoticeAccepted: false, languageConsentAccepted: false, client: 'launcher' },
      },
    ])
    expect(CartStore.getState().items).toEqual([])
    expect(fake.opened).toEqual([])
  })
})

describe('a paid cart', () => {
  beforeEach(() => {
    cart = {
      items: [item('a', 8, { original_price_eur: 12 }), item('b', 0, { no_update_commitment: true, title: 'Free Thing' })],
      total_eur: 8,
      sales_notice: 'Winter sale: 20 % off',
    }
  })

  it('shows prices, the VAT line, the license and sales notices and the no-updates box naming only its item', async () => {
    render(<CheckoutPanel />)
    await screen.findByText('Tool a')
    expect(screen.getByText('12.00 €').tagName).toBe('S')
    expect(screen.getAllByRole('listitem').map((li) => li.querySelector('p')?.textContent)).toEqual(['12.00 €8.00 €', 'Free'])
    expect(screen.getByText('Total (incl. VAT)').nextSibling).toHaveTextContent('8.00 €')
    expect(screen.getByText('The VAT rate depends on your country; the next step shows it before you pay.')).toBeInTheDocument()
    expect(screen.getByText('Buying a tool gets you a license to use it, not ownership of the software.')).toBeInTheDocument()
    expect(screen.getByText('Winter sale: 20 % off')).toBeInTheDocument()
    expect(box(/^I accept the Terms and the Withdrawal Policy \(viewable in the browser at\s*127\.0\.0\.1\/terms\s*\)\.$/)).toBeInTheDocument()
    expect(
      box('I agree that the free tools named here are provided without updates, including security updates. This applies to: Free Thing.'),
    ).toBeInTheDocument()
    expect(screen.getByRole('button', { name: 'Order with obligation to pay' })).toBeDisabled()
  })

  it.each<[string, unknown[], number, string]>([
    [
      'another no-update title joins',
      [item('a', 8, { original_price_eur: 12 }), item('b', 0, { no_update_commitment: true, title: 'Free Thing' }), item('c', 0, { no_update_commitment: true, title: 'Other Free Thing' })],
      8,
      'Order with obligation to pay',
    ],
    ['the paid item goes and the order turns free', [item('b', 0, { no_update_commitment: true, title: 'Free Thing' })], 0, 'Get for free'],
  ])('ticked boxes are cleared when %s while the panel is open', async (_n, items, total, button) => {
    const u = user()
    render(<CheckoutPanel />)
    await screen.findByText('Tool a')
    await tickRequired(u)
    await u.click(box(/^I agree that the free tools named here/))
    expect(screen.getByRole('button', { name: 'Order with obligation to pay' })).toBeEnabled()

    // The cart changes under the open panel (a deep link refreshes it).
    cart = { items, total_eur: total }
    await act(() => CartStore.getState().refresh())
    const boxes = screen.getAllByRole('checkbox')
    expect(boxes.length).toBeGreaterThan(0)
    for (const b of boxes) expect(b).not.toBeChecked()
    expect(screen.getByRole('button', { name: button })).toBeDisabled()
    expect(orders).toEqual([])
  })

  it('runs both notice round trips, keeps the ticks, and opens exactly the payment address', async () => {
    const u = user()
    const notice = { heading: 'For buyers in South Africa', points: ['Cooling-off applies', 'Prices include VAT'], accept: 'I have read the South-African information' }
    orderReplies.push(
      () => ({ status: 409, body: { code: 'ZA_NOTICE_REQUIRED', notice } }),
      () => ({ status: 409, body: { code: 'LANGUAGE_CONSENT_REQUIRED', consent: { text: 'The contract language is English' } } }),
      () => ({ status: 200, body: { url: 'https://checkout.tanvo.test/pay/cs_1?a=b' } }),
    )
    render(<CheckoutPanel />)
    await screen.findByText('Tool a')
    await tickRequired(u)
    await u.click(box(/^I agree that the free tools/))
    const button = screen.getByRole('button', { name: 'Order with obligation to pay' })
    await u.click(button)

    const region = await screen.findByRole('region', { name: 'For buyers in South Africa' })
    expect(within(region).getAllByRole('listitem').map((li) => li.textContent)).toEqual(['Cooling-off applies', 'Prices include VAT'])
    expect(within(region).getByText('Buyer Terms at 127.0.0.1/terms, information for buyers in South Africa at 127.0.0.1/south-africa-ecta.')).toBeInTheDocument()
    expect(screen.queryByRole('alert')).toBeNull()
    expect(box(/^I accept the Terms/)).toBeChecked()
    expect(button).toBeDisabled()
    await u.click(box('I have read the South-African information'))
    await u.click(button)

    const language = await screen.findByRole('checkbox', { name: 'The contract language is English' })
    expect(button).toBeDisabled()
    await u.click(language)
    await u.click(button)

    await screen.findByText('Payment in your browser')
    expect(fake.opened).toEqual(['https://checkout.tanvo.test/pay/cs_1?a=b'])
    expect(orders.map((o) => o.path)).toEqual(['/api/cart/checkout', '/api/cart/checkout', '/api/cart/checkout'])
    expect(orders.map((o) => [o.body.zaNoticeAccepted, o.body.languageConsentAccepted, o.body.noUpdateCommitmentAcknowledged])).toEqual([
      [false, false, true],
      [true, false, true],
      [true, true, true],
    ])
  })

  const refusals: Array<[string, { status: number; body: unknown }, string]> = [
    ['a file: address is refused', { status: 200, body: { url: 'file:///home/user/.bashrc' } }, 'Stripe URL in response is not https'],
    ['an answer without address', { status: 200, body: {} }, 'Stripe URL missing in response'],
    ['a refusal with its text', { status: 402, body: { error: 'Card payments are paused' } }, 'Card payments are paused'],
    ['a refusal without text', { status: 500, body: {} }, 'Checkout failed (500)'],
  ]
  it.each(refusals)('%s: the text shows under the button and nothing opens', async (_n, reply, text) => {
    const u = user()
    orderReplies.push(() => reply)
    render(<CheckoutPanel />)
    await screen.findByText('Tool a')
    await tickRequired(u)
    await u.click(box(/^I agree that the free tools/))
    await u.click(screen.getByRole('button', { name: 'Order with obligation to pay' }))
    expect(await screen.findByRole('alert')).toHaveTextContent(text)
    expect(fake.opened).toEqual([])
    expect(screen.queryByText('Payment in your browser')).toBeNull()
    expect(screen.getByRole('button', { name: 'Order with obligation to pay' })).toBeEnabled()
  })
})

describe('the cart itself', () => {
  it('an empty cart offers the store', async () => {
    cart = { items: [], total_eur: 0 }
    const u = user()
    render(<CheckoutPanel />)
    await u.click(await screen.findByRole('button', { name: 'Browse the store' }))
    expect(screen.getByText('Your cart is empty.')).toBeInTheDocument()
    expect(PanelStore.getState().open).toBeNull()
    expect(screen.queryByRole('button', { name: /Order|Get for free/ })).toBeNull()
  })

  it('a failed read shows its error beside the items held', async () => {
    CartStore.setState({ items: [item('a', 3)], total_eur: 3 })
    cartStatus = 502
    render(<CheckoutPanel />)
    expect(await screen.findByRole('alert')).toHaveTextContent("Couldn't load cart (502)")
    expect(screen.getByText('Tool a')).toBeInTheDocument()
  })

  it('a failed removal shows in its full form; the title opens the product page', async () => {
    cart = { items: [item('a', 3), item('noslug', 3, { slug: '' })], total_eur: 6 }
    const u = user()
    render(<CheckoutPanel />)
    await screen.findByText('Tool a')
    await u.click(screen.getAllByRole('button', { name: 'Remove' })[0]!)
    expect(await screen.findByRole('alert')).toHaveTextContent("Error: Couldn't remove item (500)")
    expect(screen.queryByRole('link', { name: 'Tool noslug' })).toBeNull()
    await u.click(screen.getByRole('link', { name: 'Tool a' }))
    expect(RouteStore.getState().route).toEqual({ id: 'detail', slug: 'a', from: 'store' })
  })

  it('the close button closes the panel', async () => {
    cart = { items: [], total_eur: 0 }
    const u = user()
    render(<CheckoutPanel />)
    await u.click(screen.getByRole('button', { name: 'Close cart' }))
    expect(PanelStore.getState().open).toBeNull()
  })
})
