// A change of the signed-in user against a stand-in of the hosted backend's client: the previous user's cart and
// the shared sign-in message do not carry over, and a cart read of the previous user that answers late is dropped.
import { act, renderHook } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { CartStore } from '../cart/stores/cart'
import { AuthMessageStore } from '../stores/authMessage'

type Listener = (event: string, session: unknown) => void
const auth = vi.hoisted(() => ({ listeners: new Set<(event: string, session: unknown) => void>() }))
vi.mock('../client/backendClient', () => ({
  backendClient: {
    auth: {
      getSession: async () => ({ data: { session: null } }),
      onAuthStateChange: (l: Listener) => {
        auth.listeners.add(l)
        return { data: { subscription: { unsubscribe: () => auth.listeners.delete(l) } } }
      },
      signOut: async () => {
        for (const l of auth.listeners) l('SIGNED_OUT', null)
        return { error: null }
      },
    },
  },
  getAccessToken: async () => 'access-1',
  clearStoredSession: async () => {},
}))
vi.mock('../client/device', () => ({ releaseDevice: async () => {}, leaveDevice: async () => {} }))

const { resetSessionUserForTests, signOut, useSessionWatcher } = await import('./watchSession')

const session = (id: string) => ({ access_token: `t-${id}`, expires_at: 4_000_000_000, user: { id } })
const emit = (s: unknown) => act(() => auth.listeners.forEach((l) => l(s ? 'SIGNED_IN' : 'SIGNED_OUT', s)))
const item = (tool_id: string) => ({ tool_id, title: tool_id, slug: tool_id, cover_url: null, price_eur: 5, original_price_eur: null, no_update_commitment: false })

let answer: (body: unknown) => void
beforeEach(() => {
  resetSessionUserForTests()
  localStorage.clear()
  CartStore.setState({ items: [], total_eur: 0, sales_notice: null, loading: false, error: null })
  AuthMessageStore.setState({ message: null })
  vi.stubGlobal(
    'fetch',
    vi.fn(() => new Promise<Response>((r) => (answer = (body) => r(new Response(JSON.stringify(body), { status: 200 }))))),
  )
})
afterEach(() => vi.unstubAllGlobals())

describe('a change of user', () => {
  it('another account signing in finds neither the previous cart nor the previous message', async () => {
    renderHook(() => useSessionWatcher())
    // The client's first answer (no session yet) comes before the sign-in.
    await act(async () => {})
    await emit(session('user-a'))
    CartStore.setState({ items: [item('a-thing')], total_eur: 5 })
    AuthMessageStore.getState().set('This sign-in link is no longer valid. Please start the sign-in again.')
    // A read of A's cart is still under way when B takes over.
    const late = CartStore.getState().refresh()
    await emit(session('user-b'))
    expect(CartStore.getState()).toMatchObject({ items: [], total_eur: 0, loading: false })
    expect(AuthMessageStore.getState().message).toBeNull()
    answer({ items: [item('a-thing')], total_eur: 5 })
    await late
    expect(CartStore.getState().items).toEqual([])
  })

  it('signing out clears the cart and the shared message; a token refresh of the same user keeps the cart', async () => {
    renderHook(() => useSessionWatcher())
    // The client's first answer (no session yet) comes before the sign-in.
    await act(async () => {})
    await emit(session('user-a'))
    CartStore.setState({ items: [item('a-thing')], total_eur: 5 })
    await emit({ ...session('user-a'), access_token: 't-refreshed' })
    expect(CartStore.getState().items).toHaveLength(1)
    AuthMessageStore.getState().set('Sign-in failed. Please try again.')
    await act(() => signOut(() => {}))
    expect(CartStore.getState().items).toEqual([])
    expect(AuthMessageStore.getState().message).toBeNull()
  })
})
