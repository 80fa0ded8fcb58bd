// @vitest-environment node
// The devstack's cart API, which the cart screen tests and scripts/run rely on: items made from catalogue rows,
// one cart per user, and orders checked the way the maker's API checks them.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { startDevstack, type Devstack } from './devstack'
import { devstackSession } from './session'

let ds: Devstack
let bearer: string
beforeAll(async () => {
  ds = await startDevstack()
  bearer = ((await devstackSession(ds.backend)) as { access_token: string }).access_token
  const base = { status: 'approved', slug: null, cover_url: null, sale_price_eur: null, sale_ends_at: null, security_updates_until: '2030-01-01T00:00:00Z' }
  await fetch(`${ds.backend}/__control/tables/seed`, {
    method: 'POST',
    body: JSON.stringify({
      tools: [
        { ...base, id: 'paid', title: 'Paid', slug: 'paid', price_eur: 12, sale_price_eur: 8, sale_ends_at: '2999-01-01T00:00:00Z' },
        { ...base, id: 'ended-sale', title: 'Ended', price_eur: 5, sale_price_eur: 1, sale_ends_at: '2001-01-01T00:00:00Z' },
        { ...base, id: 'free', title: 'Free', price_eur: 0, security_updates_until: null },
        { ...base, id: 'pending', title: 'Pending', price_eur: 0, status: 'pending' },
      ],
    }),
  })
})
afterAll(() => ds?.stop())
beforeEach(() => control('reset'))

async function control(name: string, body: unknown = {}) {
  return (await fetch(`${ds.api}/__control/cart/${name}`, { method: 'POST', body: JSON.stringify(body) })).json()
}
async function call(method: string, path: string, body?: unknown, auth = true) {
  const res = await fetch(ds.api + path, {
    method,
    headers: auth ? { authorization: `Bearer ${bearer}` } : {},
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await res.text()
  return { status: res.status, body: text ? (JSON.parse(text) as Record<string, unknown>) : null }
}
const add = (toolId: string) => call('POST', '/api/cart/items', { toolId })
const flags = { withdrawalWaived: true, agbAccepted: true, client: 'launcher' }

it('builds items from the catalogue: a running sale with the list price beside it, an ended one at list price', async () => {
  for (const id of ['paid', 'ended-sale', 'free']) expect((await add(id)).status).toBe(201)
  const { body } = await call('GET', '/api/cart')
  expect(body).toEqual({
    items: [
      { tool_id: 'paid', title: 'Paid', slug: 'paid', cover_url: null, price_eur: 8, original_price_eur: 12, no_update_commitment: false },
      { tool_id: 'ended-sale', title: 'Ended', slug: '', cover_url: null, price_eur: 5, original_price_eur: null, no_update_commitment: false },
      { tool_id: 'free', title: 'Free', slug: '', cover_url: null, price_eur: 0, original_price_eur: null, no_update_commitment: true },
    ],
    total_eur: 13,
    sales_notice: null,
  })
})

describe('refusals', () => {
  const cases: Array<[string, () => Promise<{ status: number; body: unknown }>, number, unknown]> = [
    ['no bearer', () => call('GET', '/api/cart', undefined, false), 401, { error: 'not signed in' }],
    ['an unknown tool', () => add('nope'), 404, { error: 'Tool not found' }],
    ['a tool not approved', () => add('pending'), 404, { error: 'Tool not found' }],
    ['removing what the cart lacks', () => call('DELETE', '/api/cart/items/paid'), 404, { error: 'Not in your cart' }],
    ['an order of an empty cart', () => call('POST', '/api/cart/checkout', flags), 400, { error: 'Your cart is empty' }],
  ]
  it.each(cases)('%s', async (_n, run, status, body) => expect(await run()).toEqual({ status, body }))

  it('adding twice', async () => {
    await add('paid')
    expect(await add('paid')).toEqual({ status: 409, body: { error: 'Already in your cart' } })
  })
})

describe('orders', () => {
  it('a free cart is claimed only with the no-update consent, and then it is empty', async () => {
    await add('free')
    expect((await call('POST', '/api/cart/checkout', { ...flags, noUpdateCommitmentAcknowledged: true })).status).toBe(400)
    expect(await call('POST', '/api/cart/claim', flags)).toEqual({ status: 400, body: { error: 'Consent to tools without updates is required' } })
    expect(await call('POST', '/api/cart/claim', { ...flags, noUpdateCommitmentAcknowledged: true })).toEqual({ status: 200, body: { claimed: ['free'] } })
    expect((await call('GET', '/api/cart')).body).toMatchObject({ items: [], total_eur: 0 })
  })

  it('a paid cart asks for each scripted notice until its flag comes, then answers an https: address', async () => {
    await add('paid')
    const notice = { heading: 'H', points: ['p'], accept: 'A' }
    await control('script', { zaNotice: notice, languageConsent: { text: 'L' } })
    expect(await call('POST', '/api/cart/claim', flags)).toMatchObject({ status: 409, body: { code: 'ZA_NOTICE_REQUIRED' } })
    expect(await call('POST', '/api/cart/checkout', flags)).toEqual({ status: 409, body: { code: 'ZA_NOTICE_REQUIRED', notice } })
    expect(await call('POST', '/api/cart/checkout', { ...flags, zaNoticeAccepted: true })).toEqual({
      status: 409,
      body: { code: 'LANGUAGE_CONSENT_REQUIRED', consent: { text: 'L' } },
    })
    const paid = await call('POST', '/api/cart/checkout', { ...flags, zaNoticeAccepted: true, languageConsentAccepted: true })
    expect(paid.status).toBe(200)
    expect(String(paid.body?.url)).toMatch(/^https:\/\//)
    await control('script', { zaNotice: null, languageConsent: null, refuse: { status: 503, body: { error: 'closed' } } })
    expect(await call('POST', '/api/cart/checkout', flags)).toEqual({ status: 503, body: { error: 'closed' } })
    expect(((await control('orders')) as unknown[]).length).toBe(5)
  })

  it('refuses a missing waiver or terms flag, and claims of a cart that costs something', async () => {
    await add('paid')
    expect((await call('POST', '/api/cart/checkout', { agbAccepted: true })).status).toBe(400)
    expect((await call('POST', '/api/cart/checkout', { withdrawalWaived: true })).status).toBe(400)
    expect(await call('POST', '/api/cart/claim', flags)).toEqual({ status: 400, body: { error: 'Only free tools can be claimed' } })
  })
})
