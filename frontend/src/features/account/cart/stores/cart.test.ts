// The cart copy against a stubbed maker API: reads replace the copy, changes go to the API and then re-read.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { SessionExpiredError } from '../../client/session'
import { renderHook } from '@testing-library/react'
import { CartStore, useCartCount } from './cart'

const token = vi.hoisted(() => ({ fail: false }))
vi.mock('../../client/backendClient', async () => {
  const { SessionExpiredError } = await import('../../client/session')
  return {
    getAccessToken: async () => {
      if (token.fail) throw new SessionExpiredError()
      return 'access-1'
    },
  }
})

const item = (tool_id: string, price_eur = 0) => ({
  tool_id,
  title: tool_id.toUpperCase(),
  slug: tool_id,
  cover_url: null,
  price_eur,
  original_price_eur: null,
  no_update_commitment: false,
})

type Reply = { status: number; body: unknown }
let replies: Reply[]
let requests: Array<{ url: string; method: string; headers: Headers; body: string | null }>

beforeEach(() => {
  token.fail = false
  replies = []
  requests = []
  CartStore.setState({ items: [], total_eur: 0, sales_notice: null, loading: false, error: null })
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit = {}) => {
      requests.push({ url, method: init.method ?? 'GET', headers: new Headers(init.headers), body: (init.body as string) ?? null })
      const r = replies.shift() ?? { status: 200, body: {} }
      return new Response(r.status === 204 ? null : typeof r.body === 'string' ? r.body : JSON.stringify(r.body), { status: r.status })
    }),
  )
})
afterEach(() => vi.unstubAllGlobals())

const state = () => {
  const { items, total_eur, sales_notice, loading, error } = CartStore.getState()
  return { items, total_eur, sales_notice, loading, error }
}

describe('refresh', () => {
  const cases: Array<[string, Reply, Partial<ReturnType<typeof state>>]> = [
    [
      'a full answer replaces the copy',
      { status: 200, body: { items: [item('a', 5)], total_eur: 5, sales_notice: 'Sale ends Sunday' } },
      { items: [item('a', 5)], total_eur: 5, sales_notice: 'Sale ends Sunday', error: null },
    ],
    ['an answer without fields empties the list, total 0, no notice', { status: 200, body: {} }, { items: [], total_eur: 0, sales_notice: null, error: null }],
    ['a refused read keeps the items and shows the status', { status: 503, body: {} }, { items: [item('old')], error: "Couldn't load cart (503)" }],
    ['a body that is not JSON keeps the items', { status: 200, body: 'nope' }, { items: [item('old')] }],
    ...(
      [
        ['a null price', { items: [{ ...item('a'), price_eur: null }], total_eur: 0 }],
        ['a price as text', { items: [{ ...item('a'), price_eur: '4.99' }], total_eur: 4.99 }],
        ['a struck price as text', { items: [{ ...item('a', 5), original_price_eur: '9' }], total_eur: 5 }],
        ['an item without a title', { items: [{ ...item('a', 5), title: undefined }], total_eur: 5 }],
        ['an item that is no object', { items: [null], total_eur: 0 }],
        ['items that are no list', { items: { a: item('a', 5) }, total_eur: 5 }],
        ['a total as text', { items: [item('a', 5)], total_eur: '5' }],
      ] as const
    ).map(([what, body]): [string, Reply, Partial<ReturnType<typeof state>>] => [
      `an answer with ${what} is refused and keeps the items`,
      { status: 200, body },
      { items: [item('old')], total_eur: 0, error: "Couldn't load cart (unexpected answer)" },
    ]),
  ]
  it.each(cases)('%s', async (_name, reply, expected) => {
    CartStore.setState({ items: [item('old')], total_eur: 0, sales_notice: 'x' })
    replies.push(reply)
    await CartStore.getState().refresh()
    expect(state()).toMatchObject({ loading: false, ...expected })
    expect(requests).toMatchObject([{ url: 'http://127.0.0.1:47880/api/cart', method: 'GET' }])
    expect(requests[0]!.headers.get('authorization')).toBe('Bearer access-1')
    expect(requests[0]!.headers.get('x-tanvo-device')).toBeNull()
  })

  it('a 2xx answer that is not JSON reads as an unexpected answer, not as a parse message', async () => {
    replies.push({ status: 200, body: 'nope' })
    await CartStore.getState().refresh()
    expect(state().error).toBe("Couldn't load cart (unexpected answer)")
  })

  it('an expired session shows its sentence and sends nothing', async () => {
    token.fail = true
    await CartStore.getState().refresh()
    expect(state().error).toBe(new SessionExpiredError().message)
    expect(state().error).toBe('Session expired. Please sign in again.')
    expect(requests).toEqual([])
  })

  it('is loading while the read is under way', async () => {
    const pending = CartStore.getState().refresh()
    expect(state()).toMatchObject({ loading: true, error: null })
    await pending
    expect(state().loading).toBe(false)
  })
})

describe('add and remove', () => {
  it('add posts the id as JSON and then reads the cart', async () => {
    replies.push({ status: 201, body: {} }, { status: 200, body: { items: [item('a')], total_eur: 0 } })
    await CartStore.getState().add('a')
    expect(requests.map((r) => [r.method, r.url, r.body])).toEqual([
      ['POST', 'http://127.0.0.1:47880/api/cart/items', '{"toolId":"a"}'],
      ['GET', 'http://127.0.0.1:47880/api/cart', null],
    ])
    expect(requests[0]!.headers.get('content-type')).toBe('application/json')
    expect(state().items).toEqual([item('a')])
  })

  const refusals: Array<[string, Reply, string]> = [
    ['the API\'s error text', { status: 409, body: { error: 'Already in your cart' } }, 'Already in your cart'],
    ['a body that is not JSON', { status: 500, body: '<html>' }, "Couldn't add to cart (500)"],
    ['JSON without an error', { status: 400, body: { code: 'X' } }, "Couldn't add to cart (400)"],
  ]
  it.each(refusals)('a refused add fails with %s, leaves the store and reads nothing', async (_n, reply, text) => {
    CartStore.setState({ items: [item('old')], error: 'earlier' })
    replies.push(reply)
    await expect(CartStore.getState().add('a')).rejects.toThrow(text)
    expect(requests).toHaveLength(1)
    expect(state()).toMatchObject({ items: [item('old')], error: 'earlier', loading: false })
  })

  it('remove deletes by id and then reads; a refusal fails with the status', async () => {
    replies.push({ status: 204, body: '' }, { status: 200, body: { items: [] } })
    await CartStore.getState().remove('a-1')
    expect(requests.map((r) => [r.method, r.url])).toEqual([
      ['DELETE', 'http://127.0.0.1:47880/api/cart/items/a-1'],
      ['GET', 'http://127.0.0.1:47880/api/cart'],
    ])
    replies.push({ status: 404, body: {} })
    await expect(CartStore.getState().remove('b')).rejects.toThrow("Couldn't remove item (404)")
    expect(requests).toHaveLength(3)
  })

  it('a path piece is encoded, so an id cannot reach another path', async () => {
    replies.push({ status: 204, body: '' })
    await CartStore.getState().remove('../claim?x')
    expect(requests[0]!.url).toBe('http://127.0.0.1:47880/api/cart/items/..%2Fclaim%3Fx')
  })
})

describe('overlapping reads', () => {
  it('an older read that answers last is dropped: the item just added stays', async () => {
    // The first read's answer is made before the add, and held on its way until the add and its read are done.
    const stub = globalThis.fetch
    let release: () => void = () => {}
    const held = new Promise<void>((r) => (release = r))
    let holding = true
    vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
      const res = await stub(url, init)
      if (holding) {
        holding = false
        await held
      }
      return res
    })
    replies.push({ status: 200, body: { items: [], total_eur: 0 } }, { status: 201, body: {} }, { status: 200, body: { items: [item('a', 5)], total_eur: 5 } })
    const older = CartStore.getState().refresh()
    await vi.waitFor(() => expect(requests).toHaveLength(1))
    await CartStore.getState().add('a')
    expect(state().items).toEqual([item('a', 5)])
    release()
    await older
    expect(state()).toMatchObject({ items: [item('a', 5)], total_eur: 5, loading: false, error: null })
  })
})

it('the badge counts items, not prices or quantities', () => {
  CartStore.setState({ items: [item('a'), item('b', 3)] })
  const { result } = renderHook(() => useCartCount())
  expect(result.current).toBe(2)
})
