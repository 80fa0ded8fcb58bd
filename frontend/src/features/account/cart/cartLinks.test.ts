// The tanvo:// links that lead back to the cart after the browser's checkout.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { handleDeepLink } from '../../shell'
import { PanelStore, RouteStore } from '../../shell/stores'
import { CartStore } from './stores/cart'

vi.mock('../api/signIn', () => ({ completeAuthCallback: async () => {}, completeEmailLink: async () => {} }))
vi.mock('../client/backendClient', () => ({ getAccessToken: async () => 'access-1' }))

let cartStatus: number
let reads: number
beforeEach(() => {
  cartStatus = 200
  reads = 0
  CartStore.setState({ items: [{ tool_id: 'a', title: 'A', slug: 'a', cover_url: null, price_eur: 3, original_price_eur: null, no_update_commitment: false }], total_eur: 3, error: null })
  RouteStore.setState({ route: { id: 'store' } })
  PanelStore.setState({ open: null })
  vi.stubGlobal(
    'fetch',
    vi.fn(async () => {
      reads++
      // The route must not move before the read has answered.
      expect(RouteStore.getState().route).toEqual({ id: 'store' })
      return new Response(JSON.stringify({ items: [], total_eur: 0 }), { status: cartStatus })
    }),
  )
})
afterEach(() => vi.unstubAllGlobals())

describe('links that open the cart', () => {
  it.each(['tanvo://cart', 'tanvo://cart/more?x=1', 'tanvo://payment-cancel', 'TANVO://payment-cancel?session_id=cs_1'])('%s', async (link) => {
    await handleDeepLink(link)
    expect(PanelStore.getState().open).toBe('cart')
    expect(reads).toBe(0)
  })
  it.each(['tanvo://Cart', 'https://cart', 'tanvo:cart'])('%s does nothing', async (link) => {
    await handleDeepLink(link)
    expect(PanelStore.getState().open).toBeNull()
  })
})

describe('payment-success', () => {
  it('reads the cart, then opens the library', async () => {
    PanelStore.setState({ open: 'cart' })
    await handleDeepLink('tanvo://payment-success?session_id=cs_test_1')
    expect(reads).toBe(1)
    expect(CartStore.getState().items).toEqual([])
    expect(RouteStore.getState().route).toEqual({ id: 'library' })
    expect(PanelStore.getState().open).toBeNull()
  })
  it('a failed read still opens the library', async () => {
    cartStatus = 500
    await handleDeepLink('tanvo://payment-success')
    expect(CartStore.getState().error).toBe("Couldn't load cart (500)")
    expect(RouteStore.getState().route).toEqual({ id: 'library' })
  })
})
