// The catalogue's queries through the real hosted-backend client against the devstack's table interface: what
// goes over the wire, how the stand-in answers it, paging, the library snapshot and the age limit at read time.
import { createClient, type SupabaseClient } from '@supabase/supabase-js'
import { act, waitFor } from '@testing-library/react'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeLauncher } from '../../../tests/rig/fakeLauncher'
import { watchHook } from '../../testing/watchHook'
import { startDevstack, type Devstack } from '../../../tests/rig/devstack'
import { ParentalLockStore } from '../shell/stores'
import { forgetCacheDb } from './api/cacheDb'
import * as ops from './api/catalogue'
import { useLibrary, useOwnsTool, useToolSearch } from './api/hooks'
import { OWNED_IDS_KEY, readOwnedIds, writeOwnedIds } from './api/ownedIds'
// @ts-expect-error the devstack is plain JavaScript without typings
import { DEMO_CATALOGUE } from '../../../../devstack/lib/demo-catalogue.js'
import { TOOL_CARD_COLUMNS, LEADERBOARD_COLUMNS, TOOL_RECORD_COLUMNS, LIBRARY_PURCHASE_COLUMNS, OWN_TOOL_COLUMNS } from './api/queries'
import { DEMO_USER as DEMO } from '../../../tests/rig/devstackAccount'

const state = vi.hoisted(() => ({ client: null as unknown as SupabaseClient }))
// The test's own clients stand in for the launcher's, and no session is stored on this "device" (the library's
// snapshot of a stored user would otherwise start the launcher's own client).
vi.mock('./api/client', async (original) => ({
  ...(await original<typeof import('./api/client')>()),
  tablesClient: async () => state.client,
  storedSessionUserId: async () => null,
}))

const KEY = 'devstack-publishable-key'
const DEMO_ID = '00000000-0000-4000-8000-00000000de00'
const OTHER_ID = 'c0000000-0000-4000-8000-000000000009'

let ds: Devstack
let signedIn: SupabaseClient
let anonymous: SupabaseClient
let fake: FakeLauncher

let clients = 0
const newClient = () => createClient(ds.backend, KEY, { auth: { storageKey: `catalogue-test-${++clients}`, persistSession: false, autoRefreshToken: false, detectSessionInUrl: false } })

async function tables<T = unknown>(name: string, body: unknown = {}): Promise<T> {
  const res = await fetch(`${ds.backend}/__control/tables/${name}`, { method: 'POST', body: JSON.stringify(body) })
  if (!res.ok) throw new Error(`tables ${name}: ${await res.text()}`)
  return (await res.json()) as T
}
const requests = async () => (await tables<Array<{ table: string; query: string; accept: string }>>('log')).map((r) => `${r.table}?${r.query}${r.accept.includes('object') ? ' [one]' : ''}`)
const strip = (columns: string) => columns.replace(/\s+/g, '')

function tool(id: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    creator_id: OTHER_ID,
    title: `Tool ${id}`,
    slug: id,
    description: `About ${id}`,
    categories: ['tool'],
    platforms: ['linux'],
    tags: [],
    price_eur: 5,
    review_score: 4,
    purchase_count: 10,
    cover_url: null,
    cover_meta: null,
    logo_url: null,
    age_rating: null,
    status: 'approved',
    unlisted_at: null,
    boost_until: null,
    version: '1.0.0',
    created_at: '2026-06-01T00:00:00.000Z',
    ...extra,
  }
}

beforeAll(async () => {
  ds = await startDevstack()
  signedIn = newClient()
  const { error } = await signedIn.auth.signInWithPassword(DEMO)
  if (error) throw error
  anonymous = newClient()
}, 20_000)

afterAll(async () => {
  await ds?.stop()
})

beforeEach(async () => {
  await tables('reset')
  state.client = signedIn
  fake = new FakeLauncher()
  window.__TANVO_IPC__ = fake.bridge()
  forgetCacheDb()
  localStorage.clear()
  ParentalLockStore.setState({ ready: true, config: null, unlocked: false })
})

afterEach(async () => {
  // Nothing of the catalogue may ever write to the hosted tables.
  expect(await tables('writes')).toEqual([])
  fake.close()
})

describe('wire form', () => {
  const visible = 'status=eq.approved&unlisted_at=is.null'
  const cases: Array<[string, () => Promise<unknown>, string[]]> = [
    [
      'search: categories, quoted text, best rated with unscored last, page 2',
      () => ops.loadSearchPage({ q: '  a"b\\c ', categories: ['game', 'finance'], sort: 'rating' }, 2),
      [`tools?select=${strip(TOOL_CARD_COLUMNS)}&${visible}&categories=ov.{game,finance}&or=(title.ilike."%a\\"b\\\\\\\\c%",description.ilike."%a\\"b\\\\\\\\c%")&order=review_score.desc.nullslast,id.asc&offset=80&limit=40`],
    ],
    ['search: blanks only do not filter', () => ops.loadSearchPage({ q: '   ', categories: [], sort: 'price_asc' }, 0), [`tools?select=${strip(TOOL_CARD_COLUMNS)}&${visible}&order=price_eur.asc,id.asc&offset=0&limit=40`]],
    ['search: unknown sort is popular', () => ops.loadSearchPage({ q: '', categories: [], sort: 'x' }, 0), [`tools?select=${strip(TOOL_CARD_COLUMNS)}&${visible}&order=purchase_count.desc,id.asc&offset=0&limit=40`]],
    ['category counts', () => ops.loadCategoryRows(), [`tools?select=categories,age_rating&${visible}`]],
    ['trending', () => ops.loadTrending(10), [`tools?select=${strip(TOOL_CARD_COLUMNS)}&${visible}&order=purchase_count.desc&limit=10`]],
    ['featured', () => ops.loadFeatured(new Date('2026-12-31T10:00:00.123Z')), [`tools?select=${strip(TOOL_CARD_COLUMNS)}&${visible}&boost_until=gt.2026-12-31T10:00:00.123Z&order=boost_until.desc&limit=8`]],
    ['latest', () => ops.loadLatest(12), [`tools?select=${strip(TOOL_CARD_COLUMNS)}&${visible}&order=created_at.desc&limit=12`]],
    [
      'leaderboards',
      () => ops.loadLeaderboards(),
      [
        `tools?select=${strip(LEADERBOARD_COLUMNS)}&${visible}&order=purchase_count.desc&limit=10`,
        `tools?select=${strip(LEADERBOARD_COLUMNS)}&${visible}&review_score=gt.0&order=review_score.desc&limit=10`,
        `tools?select=purchase_count,users(username,avatar_url)&${visible}`,
      ],
    ],
    ['tool by slug', () => ops.loadToolBySlug('hello-tanvo').catch(() => null), [`tools?select=${strip(TOOL_RECORD_COLUMNS)}&slug=eq.hello-tanvo&status=eq.approved [one]`]],
    ['tool by id', () => ops.fetchToolById('hello-tanvo'), ['tools?select=id,slug,title,version,age_rating&id=eq.hello-tanvo&status=eq.approved']],
    ['profile', () => ops.loadUserProfile().catch(() => null), [`users?select=id,username,role,avatar_url&id=eq.${DEMO_ID} [one]`]],
    [
      'library',
      () => ops.loadLibrary(),
      [
        `purchases?select=${strip(LIBRARY_PURCHASE_COLUMNS)}&buyer_id=eq.${DEMO_ID}&active=eq.true&order=created_at.desc`,
        `tools?select=${strip(OWN_TOOL_COLUMNS)}&creator_id=eq.${DEMO_ID}&status=eq.approved&order=created_at.desc`,
      ],
    ],
    ['owned ids', () => ops.refreshOwnedToolIds(), [`purchases?select=tool_id&buyer_id=eq.${DEMO_ID}&active=eq.true`, `tools?select=id&creator_id=eq.${DEMO_ID}&status=eq.approved`]],
    [
      'owns one tool',
      () => ops.loadOwnsTool('hello-tanvo'),
      [`purchases?select=id&buyer_id=eq.${DEMO_ID}&tool_id=eq.hello-tanvo&active=eq.true`, `tools?select=id,status&id=eq.hello-tanvo&creator_id=eq.${DEMO_ID}&status=eq.approved`],
    ],
    ['wishlist', () => ops.loadWishlist(), [`wishlists?select=tool_id&user_id=eq.${DEMO_ID}`, `tools?select=${strip(TOOL_CARD_COLUMNS)}&id=in.(w1,"odd,id")&status=eq.approved`]],
  ]
  it.each(cases)('%s', async (_name, run, expected) => {
    await tables('seed', { wishlists: [{ id: 'x1', user_id: DEMO_ID, tool_id: 'w1' }, { id: 'x2', user_id: DEMO_ID, tool_id: 'odd,id' }] })
    await run()
    expect((await requests()).sort()).toEqual([...expected].sort())
  })

  it('without a user nothing is asked of the tables', async () => {
    state.client = anonymous
    expect(await ops.loadLibrary()).toEqual([])
    expect(await ops.loadOwnsTool('hello-tanvo')).toBe(false)
    expect(await ops.loadWishlist()).toEqual([])
    expect(await ops.loadUserProfile()).toBeNull()
    await ops.refreshOwnedToolIds()
    expect(await requests()).toEqual([])
  })
})

describe('the stand-in answers as the service does', () => {
  beforeEach(async () => {
    await tables('seed', {
      tools: [
        tool('b', { review_score: null, price_eur: 20, sale_price_eur: 5, title: 'Quote a"b\\c here' }),
        tool('a', { review_score: 3, price_eur: 10 }),
        tool('c', { review_score: 3, price_eur: 15, title: 'Quote a"bc here' }),
        tool('d', { review_score: 5, price_eur: 1, unlisted_at: '2026-01-01T00:00:00Z' }),
        tool('e', { review_score: 4, status: 'pending' }),
      ],
    })
  })
  const ids = (rows: Array<{ id: string }>) => rows.map((r) => r.id)

  it('best rated puts unscored tools last, ties by id; the service alone puts them first descending', async () => {
    expect(ids(await ops.loadSearchPage({ q: '', categories: [], sort: 'rating' }, 0))).toEqual(['a', 'c', 'b'])
    const plain = await signedIn.from('tools').select('id').order('review_score', { ascending: false })
    expect(ids(plain.data!)).toEqual(['b', 'd', 'e', 'a', 'c'])
    const asc = await signedIn.from('tools').select('id').order('review_score', { ascending: true })
    expect(ids(asc.data!)).toEqual(['a', 'c', 'e', 'd', 'b'])
  })

  it('price order uses the regular price, not the sale price', async () => {
    expect(ids(await ops.loadSearchPage({ q: '', categories: [], sort: 'price_asc' }, 0))).toEqual(['a', 'c', 'b'])
  })

  it('a search with a quote and a backslash finds exactly that text', async () => {
    expect(ids(await ops.loadSearchPage({ q: 'A"B\\C', categories: [], sort: 'popular' }, 0))).toEqual(['b'])
    expect(ids(await ops.loadSearchPage({ q: '%', categories: [], sort: 'popular' }, 0))).toEqual([])
  })

  const failures: Array<[string, () => PromiseLike<{ error: unknown; status: number }>, number, string]> = [
    ['unknown column', () => signedIn.from('tools').select('id, nope'), 400, 'column tools.nope does not exist'],
    ['unknown embedded resource', () => signedIn.from('tools').select('id, shops(name)'), 400, "Could not find a relationship between 'tools' and 'shops' in the schema cache"],
    ['unterminated quote', () => signedIn.from('tools').select('id').or('title.ilike."%x'), 400, '"failed to parse logic tree"'],
    ['unquoted reserved character', () => signedIn.from('tools').select('id').or('title.ilike.a"b'), 400, '"failed to parse logic tree"'],
    ['single with no row', () => signedIn.from('tools').select('id').eq('id', 'zzz').single(), 406, 'JSON object requested, multiple (or no) rows returned'],
    ['single with several rows', () => signedIn.from('tools').select('id').single(), 406, 'JSON object requested, multiple (or no) rows returned'],
    ['maybe-single with several rows', () => signedIn.from('tools').select('id').maybeSingle(), 406, 'JSON object requested, multiple (or no) rows returned'],
  ]
  it.each(failures)('%s', async (_name, run, status, message) => {
    const result = await run()
    expect(result.status).toBe(status)
    expect((result.error as { message: string }).message).toBe(message)
  })

  it('maybe-single with no row is no row; purchases of other users stay hidden', async () => {
    const none = await signedIn.from('tools').select('id').eq('id', 'zzz').maybeSingle()
    expect(none).toMatchObject({ data: null, error: null })
    await tables('seed', { purchases: [{ id: 'p', buyer_id: OTHER_ID, tool_id: 'a', created_at: '2026-01-01T00:00:00Z', eur_paid: 5, active: true }] })
    expect((await signedIn.from('purchases').select('id')).data).toEqual([])
  })
})

describe('search paging', () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => tool(`t${String(i).padStart(2, '0')}`))

  it('41 tools: 40, then one more, then the end', async () => {
    await tables('seed', { tools: many(41) })
    const { result, until } = watchHook(() => useToolSearch({ q: '', categories: [], sort: 'popular' }))
    await until((r) => !r.loading)
    expect(result.current.items).toHaveLength(40)
    expect(result.current.hasMore).toBe(true)
    act(() => result.current.loadMore())
    act(() => result.current.loadMore())
    await until((r) => !r.loading)
    expect(result.current.items.map((t) => t.id)).toEqual(many(41).map((t) => t.id))
    expect(result.current.hasMore).toBe(false)
    const pages = (await requests()).map((r) => /offset=(\d+)/.exec(r)![1])
    expect(pages).toEqual(['0', '40'])
  })

  it('exactly 40 tools offer more; the empty next page ends the list and adds nothing', async () => {
    await tables('seed', { tools: many(40) })
    const { result, until } = watchHook(() => useToolSearch({ q: '', categories: [], sort: 'popular' }))
    await until((r) => r.hasMore)
    act(() => result.current.loadMore())
    await until((r) => !r.hasMore)
    expect(result.current.items).toHaveLength(40)
    expect(result.current.loading).toBe(false)
  })

  it('a page that completes after the search changed stays out of the new results', async () => {
    await tables('seed', { tools: [...many(45), tool('zz-match', { title: 'Needle' })] })
    let q = ''
    const { result, until, rerender } = watchHook(() => useToolSearch({ q, categories: [], sort: 'popular' }))
    await until((r) => r.hasMore)
    act(() => result.current.loadMore())
    q = 'needle'
    rerender()
    await until((r) => !r.loading)
    await new Promise((r) => setTimeout(r, 100))
    expect(result.current.items.map((t) => t.id)).toEqual(['zz-match'])
  })
})

describe('library snapshot and the age limit', () => {
  beforeEach(async () => {
    await tables('seed', {
      tools: [tool('kids', { age_rating: 6 }), tool('teen', { age_rating: 16 }), tool('pulled', { status: 'rejected' }), tool('mine', { creator_id: DEMO_ID, age_rating: null })],
      purchases: [
        { id: 'p-kids', buyer_id: DEMO_ID, tool_id: 'kids', created_at: '2026-12-03T00:00:00Z', eur_paid: 5, active: true },
        { id: 'p-teen', buyer_id: DEMO_ID, tool_id: 'teen', created_at: '2026-12-02T00:00:00Z', eur_paid: 5, active: true },
        { id: 'p-pulled', buyer_id: DEMO_ID, tool_id: 'pulled', created_at: '2026-12-01T00:00:00Z', eur_paid: 5, active: true },
      ],
    })
  })

  it('when the purchases fail with 500 the snapshot in launcher.db stands in; the owned ids stay as they were', async () => {
    const first = watchHook(() => useLibrary())
    await first.until((r) => r.data !== undefined)
    expect(first.result.current.data!.map((e) => e.id)).toEqual(['p-kids', 'p-teen', 'own-mine'])
    await waitFor(() => expect(fake.callsOf('plugin:sql|execute').filter((c) => String(c.args.query).startsWith('INSERT'))).toHaveLength(1))
    first.unmount()
    expect(readOwnedIds()?.ids).toEqual(['kids', 'teen', 'mine'])
    localStorage.setItem(OWNED_IDS_KEY, JSON.stringify({ ids: ['kept'], cachedAt: Date.now() }))

    await tables('fail', { table: 'purchases', status: 500, message: 'upstream down' })
    const second = watchHook(() => useLibrary())
    await second.until((r) => !r.loading)
    expect(second.result.current.error).toBeNull()
    expect(second.result.current.data!.map((e) => e.id)).toEqual(['p-kids', 'p-teen', 'own-mine'])
    expect(readOwnedIds()?.ids).toEqual(['kept'])
  })

  it('without a snapshot the failure stands', async () => {
    await tables('fail', { table: 'purchases', status: 500, message: 'upstream down' })
    const { result, until } = watchHook(() => useLibrary())
    await until((r) => !r.loading)
    expect(result.current).toMatchObject({ data: undefined, error: 'upstream down' })
  })

  it('unlocking the parental lock shows the hidden tools without a new request', async () => {
    ParentalLockStore.setState({ ready: true, config: { pinHash: 'x'.repeat(64), salt: 's', maxAge: 12 }, unlocked: false })
    const search = watchHook(() => useToolSearch({ q: '', categories: [], sort: 'popular' }))
    const library = watchHook(() => useLibrary())
    await library.until((r) => r.data !== undefined)
    await search.until((r) => !r.loading)
    expect(search.result.current.items.map((t) => t.id).sort()).toEqual(['kids', 'mine'])
    expect(library.result.current.data!.map((e) => e.id)).toEqual(['p-kids', 'own-mine'])
    const before = (await requests()).length

    act(() => ParentalLockStore.setState({ unlocked: true }))
    expect(search.result.current.items.map((t) => t.id).sort()).toEqual(['kids', 'mine', 'teen'])
    expect(library.result.current.data!.map((e) => e.id)).toEqual(['p-kids', 'p-teen', 'own-mine'])
    expect((await requests()).length).toBe(before)
  })

  it('before the lock has loaded only unrated tools and those rated 0 show', async () => {
    await tables('seed', { tools: [tool('zero', { age_rating: 0 }), tool('six', { age_rating: 6 }), tool('none')] })
    ParentalLockStore.setState({ ready: false, config: null, unlocked: false })
    const { result, until } = watchHook(() => useToolSearch({ q: '', categories: [], sort: 'popular' }))
    await until((r) => !r.loading)
    expect(result.current.items.map((t) => t.id).sort()).toEqual(['none', 'zero'])
  })
})

describe('lists', () => {
  it('featured never shows a boost that ends now or has ended; at most 8 come back', async () => {
    const now = new Date('2026-12-31T10:00:00.000Z')
    const boosted = Array.from({ length: 10 }, (_, i) => tool(`b${i}`, { boost_until: `2027-01-${String(i + 1).padStart(2, '0')}T00:00:00.000Z` }))
    await tables('seed', { tools: [...boosted, tool('ends-now', { boost_until: now.toISOString() }), tool('ended', { boost_until: '2026-12-30T00:00:00Z' })] })
    expect((await ops.loadFeatured(now)).map((t) => t.id)).toEqual(['b9', 'b8', 'b7', 'b6', 'b5', 'b4', 'b3', 'b2'])
  })

  it('the wishlist and the product page show unlisted tools; the other lists do not', async () => {
    await tables('seed', {
      tools: [tool('listed'), tool('unlisted', { unlisted_at: '2026-10-01T00:00:00Z' }), tool('pending', { status: 'pending' })],
      wishlists: ['listed', 'unlisted', 'pending'].map((id) => ({ id: `w-${id}`, user_id: DEMO_ID, tool_id: id })),
    })
    expect((await ops.loadWishlist()).map((t) => t.id).sort()).toEqual(['listed', 'unlisted'])
    expect((await ops.loadToolBySlug('unlisted'))?.id).toBe('unlisted')
    await expect(ops.loadToolBySlug('pending')).rejects.toThrow('JSON object requested, multiple (or no) rows returned')
    expect((await ops.loadTrending(10)).map((t) => t.id)).toEqual(['listed'])
    expect((await ops.loadSearchPage({ q: '', categories: [], sort: 'newest' }, 0)).map((t) => t.id)).toEqual(['listed'])
  })

  it('failed leaderboard queries count as no rows; a failed wishlist fails its load', async () => {
    await tables('fail', { table: 'tools', status: 500, message: 'boom' })
    expect(await ops.loadLeaderboards()).toEqual({ topSales: [], topRated: [], topDevelopers: [] })
    expect(await ops.fetchToolById('x')).toBeNull()
    await tables('fail', { table: 'wishlists', status: 500, message: 'wishlist down' })
    await expect(ops.loadWishlist()).rejects.toThrow('wishlist down')
  })
})

describe('ownership of one tool', () => {
  beforeEach(async () => {
    await tables('seed', {
      tools: [tool('bought'), tool('mine', { creator_id: DEMO_ID }), tool('theirs')],
      purchases: [{ id: 'p', buyer_id: DEMO_ID, tool_id: 'bought', created_at: '2026-12-01T00:00:00Z', eur_paid: 5, active: true }],
    })
  })

  it('a tool in the record shows as owned at once; a negative answer keeps the record', async () => {
    writeOwnedIds(['theirs'])
    const { result, until } = watchHook(() => useOwnsTool('theirs'))
    expect(result.current).toMatchObject({ data: true, loading: false })
    await until((r) => r.data === false)
    expect(readOwnedIds()?.ids).toEqual(['theirs'])
  })

  it('bought and own tools are owned and added to the record', async () => {
    expect(await ops.loadOwnsTool('bought')).toBe(true)
    expect(await ops.loadOwnsTool('mine')).toBe(true)
    expect(readOwnedIds()?.ids).toEqual(['bought', 'mine'])
  })

  it('without a user even a recorded tool turns out not owned; without an id the hook never settles', async () => {
    state.client = anonymous
    writeOwnedIds(['bought'])
    const owned = watchHook(() => useOwnsTool('bought'))
    await owned.until((r) => r.data === false)
    const none = watchHook(() => useOwnsTool(''))
    await new Promise((r) => setTimeout(r, 50))
    expect(none.result.current).toMatchObject({ data: undefined, loading: true })
  })
})

describe('the demo catalogue', () => {
  it('answers every screen query for the demo account', async () => {
    await tables('seed', DEMO_CATALOGUE)
    expect((await ops.loadLibrary()).map((e) => e.id)).toEqual(['p-demo-hello', 'p-demo-old', 'own-demo-sketch'])
    expect((await ops.loadUserProfile())?.username).toBe('demo')
    expect((await ops.loadWishlist()).map((t) => t.id).sort()).toEqual(['pixel-forge', 'synth-pad'])
    const record = await ops.loadToolBySlug('hello-tanvo')
    expect(record?.tool_versions.map((v) => v.version)).toEqual(['1.0.0'])
    expect(record?.users?.username).toBe('mira')
    expect((await ops.loadFeatured(new Date('2026-12-31T00:00:00Z'))).map((t) => t.id)).toEqual(['pixel-forge', 'dungeon-of-dusk'])
    const search = await ops.loadSearchPage({ q: 'planner', categories: ['productivity'], sort: 'rating' }, 0)
    expect(search.map((t) => t.id)).toEqual(['garden-planner'])
    expect((await ops.loadLeaderboards()).topDevelopers.map((d) => d.username)).toEqual(['kofi', 'lena', 'mira', 'demo'])
  })
})
