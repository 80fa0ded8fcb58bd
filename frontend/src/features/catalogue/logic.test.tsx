import { act, fireEvent, render, renderHook, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { EmptyState } from '../../components'
import { categoryLabel } from './categories'
import { coverFraming, coverImageStyle, coverSource, firstScreenshot, hoverClipUrl } from './pictures'
import { effectivePrice, priceText } from './pricing'
import { searchFilter, sortOrder } from './api/queries'
import { countCategories } from './api/hooks'
import { assembleLibrary, loadLastOpened, rankDevelopers } from './api/catalogue'
import { forgetToolOpensConnection, recordToolOpen } from './api/toolOpens'
import { OWNED_IDS_KEY, OWNED_IDS_TTL_MS, addOwnedId, isOwnedCached, readOwnedIds, writeOwnedIds } from './api/ownedIds'
import { useAsyncData } from '../../lib/useAsyncData'
import { PriceTag } from './components/PriceTag'
import { PlatformList } from './components/Platforms'
import { ToolImage } from './components/ToolImage'
import { ShowcaseCard, ToolTile } from './components/Cards'
import { cacheDb, forgetCacheDb, readCache, writeCache } from './api/cacheDb'
import { InstallsStore } from '../library/stores'
import { RouteStore } from '../shell/stores'
import { FakeLauncher, fail } from '../../../tests/rig/fakeLauncher'
import type { ToolMedia } from './api/types'
import { installRecord } from '../../testing/installRecord'

const NOW = new Date('2026-12-31T12:00:00Z')

describe('effectivePrice and priceText', () => {
  const cases: Array<[string, Record<string, unknown>, { price: number; wasPrice: number | null }, string]> = [
    ['sale with higher reference', { price_eur: 20, sale_price_eur: 15, sale_reference_price_eur: 18 }, { price: 15, wasPrice: 18 }, '15.00 € incl. VAT'],
    ['sale without reference', { price_eur: 20, sale_price_eur: 15, sale_reference_price_eur: null }, { price: 15, wasPrice: null }, '15.00 € incl. VAT'],
    ['reference below the sale price', { price_eur: 20, sale_price_eur: 15, sale_reference_price_eur: 14 }, { price: 15, wasPrice: null }, '15.00 € incl. VAT'],
    ['sale price equal to the price', { price_eur: 20, sale_price_eur: 20, sale_reference_price_eur: 25 }, { price: 20, wasPrice: null }, '20.00 € incl. VAT'],
    ['sale price above the price', { price_eur: 20, sale_price_eur: 22 }, { price: 20, wasPrice: null }, '20.00 € incl. VAT'],
    ['sale ended', { price_eur: 20, sale_price_eur: 15, sale_ends_at: '2026-12-31T11:59:59Z' }, { price: 20, wasPrice: null }, '20.00 € incl. VAT'],
    ['sale end unparsable', { price_eur: 20, sale_price_eur: 15, sale_ends_at: 'soon' }, { price: 20, wasPrice: null }, '20.00 € incl. VAT'],
    ['sale still running', { price_eur: 20, sale_price_eur: 15, sale_ends_at: '2027-01-01T00:00:00Z' }, { price: 15, wasPrice: null }, '15.00 € incl. VAT'],
    ['sale down to 0', { price_eur: 20, sale_price_eur: 0, sale_reference_price_eur: 20 }, { price: 0, wasPrice: 20 }, 'Free'],
    ['free tool', { price_eur: 0 }, { price: 0, wasPrice: null }, 'Free'],
    ['two decimals', { price_eur: 9.5 }, { price: 9.5, wasPrice: null }, '9.50 € incl. VAT'],
  ]
  it.each(cases)('%s', (_name, tool, price, text) => {
    expect(effectivePrice(tool, NOW)).toEqual(price)
    expect(priceText(tool, NOW)).toBe(text)
  })

  it('PriceTag strikes through the reference price only', () => {
    const { container, rerender } = render(<PriceTag tool={{ price_eur: 20, sale_price_eur: 15, sale_reference_price_eur: 18 }} />)
    expect(container.querySelector('s')?.textContent).toBe('18.00 €')
    expect(container.textContent).toBe('18.00 €15.00 €incl. VAT')
    rerender(<PriceTag tool={{ price_eur: 20, sale_price_eur: 15 }} />)
    expect(container.querySelector('s')).toBeNull()
    rerender(<PriceTag tool={{ price_eur: 20, sale_price_eur: 0 }} freeLabel="Get" />)
    expect(container.textContent).toBe('Get')
  })
})

describe('cover framing', () => {
  const cases: Array<[string, unknown, { zoom: number; focal: { x: number; y: number } }]> = [
    ['clamped zoom and focal, numeric text', { zoom: 5, focal: { x: -1, y: '0.25' } }, { zoom: 3, focal: { x: 0, y: 0.25 } }],
    ['null meta', null, { zoom: 1, focal: { x: 0.5, y: 0.5 } }],
    ['null x counts as 0, absent y the centre', { focal: { x: null } }, { zoom: 1, focal: { x: 0, y: 0.5 } }],
    ['not an object', 'zoom', { zoom: 1, focal: { x: 0.5, y: 0.5 } }],
    ['focal not an object', { zoom: 2, focal: [0.1, 0.2] }, { zoom: 2, focal: { x: 0.5, y: 0.5 } }],
    ['garbage and infinity', { zoom: 'big', focal: { x: Infinity, y: 2 } }, { zoom: 1, focal: { x: 0.5, y: 1 } }],
    ['zoom below 1', { zoom: 0.2 }, { zoom: 1, focal: { x: 0.5, y: 0.5 } }],
  ]
  it.each(cases)('%s', (_name, meta, framing) => expect(coverFraming(meta)).toEqual(framing))

  it('styles: position from the focal point, scaling only when zoomed', () => {
    expect(coverImageStyle({ cover_url: 'https://m/c.png', cover_meta: { zoom: 5, focal: { x: -1, y: '0.25' } } })).toEqual({
      objectFit: 'cover',
      objectPosition: '0% 25%',
      transform: 'scale(3)',
      transformOrigin: '0% 25%',
    })
    expect(coverImageStyle({ cover_url: 'https://m/c.png', cover_meta: null })).toEqual({ objectFit: 'cover', objectPosition: '50% 50%' })
    expect(coverImageStyle({ cover_url: 'https://m/c.png', cover_meta: { zoom: 1, focal: { x: 0.3 } } })).toEqual({ objectFit: 'cover', objectPosition: '30% 50%' })
    expect(coverImageStyle({ cover_url: null })).toBeNull()
  })
})

describe('picture choice', () => {
  const media: ToolMedia[] = [
    { url: 'https://m/s3.png', type: 'screenshot', sort_order: 3 },
    { url: 'https://m/clip-b.mp4', type: 'clip', sort_order: 9 },
    { url: 'https://m/s1a.png', type: 'screenshot', sort_order: 1 },
    { url: 'https://m/s1b.png', type: 'screenshot', sort_order: 1 },
    { url: 'https://m/clip-a.mp4', type: 'clip', sort_order: 0 },
  ]
  it('first screenshot by sort order, first clip by list order', () => {
    expect(firstScreenshot(media)).toBe('https://m/s1a.png')
    expect(firstScreenshot([])).toBeNull()
    expect(firstScreenshot([{ url: '', type: 'screenshot', sort_order: 0 }])).toBeNull()
    expect(hoverClipUrl({ tool_media: media })).toBe('https://m/clip-b.mp4')
    expect(coverSource({ cover_url: 'https://m/c.png', tool_media: media })).toBe('https://m/c.png')
    expect(coverSource({ cover_url: null, tool_media: media })).toBe('https://m/s1a.png')
  })

  it('ToolImage: screenshot at its top centre, tile logo, icon logo, letter', () => {
    const { rerender } = render(<ToolImage tool={{ tool_media: media }} title="Pixel" />)
    const shot = screen.getByRole('img', { name: 'Pixel' })
    expect(shot).toHaveAttribute('src', 'https://m/s1a.png')
    expect(shot.style.objectPosition).toBe('50% 0%')
    rerender(<ToolImage tool={{ logo_url: 'https://m/logo.png' }} title="Pixel" logoStyle="tile" />)
    expect(screen.getByRole('img', { name: 'Pixel' })).toHaveClass('size-16')
    rerender(<ToolImage tool={{ logo_url: 'https://m/logo.png', cover_url: 'https://m/c.png' }} title="Pixel" variant="icon" />)
    expect(screen.getByRole('img', { name: 'Pixel' })).toHaveAttribute('src', 'https://m/logo.png')
    rerender(<ToolImage tool={{}} title="Pixel" />)
    expect(screen.getByRole('img', { name: 'Pixel' }).textContent).toBe('P')
  })
})

describe('vocabulary', () => {
  it('category labels and platform names', () => {
    expect(categoryLabel('finance')).toBe('Finance')
    expect(categoryLabel('music')).toBe('music')
    expect(categoryLabel('')).toBeNull()
    render(<PlatformList platforms={['linux', 'amiga']} iconsOnly />)
    const list = screen.getByRole('img', { name: 'Linux, amiga' })
    expect(list).toHaveAttribute('title', 'Linux, amiga')
    expect(list.textContent).toBe('amiga')
    expect(list.querySelectorAll('svg path')).toHaveLength(1)
  })
})

describe('search wire pieces', () => {
  const cases: Array<[string, string]> = [
    ['plain', 'title.ilike."%plain%",description.ilike."%plain%"'],
    ['a"b\\c', 'title.ilike."%a\\"b\\\\\\\\c%",description.ilike."%a\\"b\\\\\\\\c%"'],
    ['50%_off', 'title.ilike."%50\\\\%\\\\_off%",description.ilike."%50\\\\%\\\\_off%"'],
    ['c*', 'title.ilike."%c_%",description.ilike."%c_%"'],
    ['x,y)', 'title.ilike."%x,y)%",description.ilike."%x,y)%"'],
  ]
  it.each(cases)('searchFilter(%j)', (text, wire) => expect(searchFilter(text)).toBe(wire))

  it('sort orders; unknown values sort like popular', () => {
    expect(sortOrder('rating')).toEqual({ column: 'review_score', ascending: false, nullsFirst: false })
    expect(sortOrder('price_asc')).toEqual({ column: 'price_eur', ascending: true })
    expect(sortOrder('whatever')).toEqual(sortOrder('popular'))
  })
})

describe('assembling', () => {
  const tool = (id: string, status = 'approved', extra: Record<string, unknown> = {}) => ({ id, title: id, slug: id, status, unlisted_at: null, age_rating: null, cover_meta: null, ...extra })
  it('library: approved purchases first, own tools not bought after them, absent values explicit', () => {
    const purchases = [
      { id: 'p1', created_at: '2026-12-02', eur_paid: 5, tools: tool('bought') },
      { id: 'p2', created_at: '2026-12-01', eur_paid: 5, tools: tool('pulled', 'rejected') },
      { id: 'p3', created_at: '2026-11-01', eur_paid: 5, tools: tool('hidden', 'approved', { unlisted_at: '2026-11-02' }) },
      { id: 'p4', created_at: '2026-10-01', eur_paid: 0, tools: tool('mine') },
    ]
    const own = [{ ...tool('mine'), created_at: '2026-09-01' }, { ...tool('other', 'approved', { cover_meta: { zoom: 2 } }), created_at: '2026-08-01' }]
    const lib = assembleLibrary(purchases as never, own as never)
    expect(lib.map((e) => e.id)).toEqual(['p1', 'p3', 'p4', 'own-other'])
    expect(lib[3]).toEqual({
      id: 'own-other',
      created_at: '2026-08-01',
      eur_paid: 0,
      tools: { id: 'other', title: 'other', slug: 'other', version: null, description: null, categories: [], platforms: [], cover_url: null, cover_meta: { zoom: 2 }, logo_url: null, tool_media: [], status: 'approved', unlisted_at: null, age_rating: null },
    })
  })

  it('developers: equal totals keep first occurrence, tools without a creator skipped', () => {
    const rows = [
      { purchase_count: 5, users: { username: 'b', avatar_url: null } },
      { purchase_count: 3, users: null },
      { purchase_count: 10, users: { username: 'a', avatar_url: 'https://m/a.png' } },
      { purchase_count: 5, users: { username: 'b', avatar_url: 'https://m/late.png' } },
      { purchase_count: 7, users: { username: 'c', avatar_url: null } },
    ]
    expect(rankDevelopers(rows)).toEqual([
      { username: 'b', avatar_url: null, total_sales: 10, tool_count: 2 },
      { username: 'a', avatar_url: 'https://m/a.png', total_sales: 10, tool_count: 1 },
      { username: 'c', avatar_url: null, total_sales: 7, tool_count: 1 },
    ])
  })

  it('category counts after the age limit, keys in first-occurrence order', () => {
    const rows = [
      { categories: ['game', 'tool'], age_rating: 16 },
      { categories: ['tool'], age_rating: null },
      { categories: null, age_rating: 0 },
      { categories: ['finance', 'tool'], age_rating: 12 },
    ]
    const counts = countCategories(rows, 12)
    expect(counts.total).toBe(3)
    expect([...counts.byCategory]).toEqual([
      ['tool', 2],
      ['finance', 1],
    ])
    expect([...countCategories(rows, null).byCategory.keys()]).toEqual(['game', 'tool', 'finance'])
  })
})

describe('owned-ids record', () => {
  afterEach(() => localStorage.clear())
  it('expires after 7 days and 1 ms, not at exactly 7 days', () => {
    writeOwnedIds(['a', 'b', 'a'], 1000)
    expect(readOwnedIds(1000 + OWNED_IDS_TTL_MS)).toEqual({ ids: ['a', 'b'], cachedAt: 1000 })
    expect(isOwnedCached('b', 1000 + OWNED_IDS_TTL_MS)).toBe(true)
    expect(readOwnedIds(1001 + OWNED_IDS_TTL_MS)).toBeNull()
    expect(localStorage.getItem(OWNED_IDS_KEY)).toBeNull()
  })
  it('broken entries read as none; addOwnedId appends once', () => {
    localStorage.setItem(OWNED_IDS_KEY, '{nope')
    expect(readOwnedIds()).toBeNull()
    localStorage.setItem(OWNED_IDS_KEY, JSON.stringify({ ids: 'a', cachedAt: Date.now() }))
    expect(readOwnedIds()).toBeNull()
    addOwnedId('x')
    addOwnedId('x')
    expect(readOwnedIds()?.ids).toEqual(['x'])
    expect(isOwnedCached('')).toBe(false)
  })
})

function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

describe('useAsyncData', () => {
  it('a superseded load changes nothing; old data stays while the next load runs; errors are cleared at start', async () => {
    const loads = [deferred<string>(), deferred<string>(), deferred<string>(), deferred<string>()]
    let n = 0
    const { result, rerender } = renderHook(({ id }) => useAsyncData(() => loads[n++]!.promise, [id]), { initialProps: { id: 1 } })
    expect(result.current).toMatchObject({ data: undefined, loading: true, error: null })
    rerender({ id: 2 })
    await act(async () => loads[1]!.resolve('second'))
    await act(async () => loads[0]!.resolve('first'))
    expect(result.current).toMatchObject({ data: 'second', loading: false })
    act(() => result.current.reload())
    expect(result.current).toMatchObject({ data: 'second', loading: false })
    await act(async () => loads[2]!.reject(new Error('offline')))
    expect(result.current).toMatchObject({ data: 'second', loading: false, error: 'offline' })
    act(() => result.current.reload())
    expect(result.current.error).toBeNull()
    await act(async () => loads[3]!.reject('plain text'))
    expect(result.current.error).toBe('plain text')
  })

  it('an initial value means no loading state', () => {
    const { result } = renderHook(() => useAsyncData(() => new Promise<boolean>(() => {}), [], true))
    expect(result.current).toMatchObject({ data: true, loading: false })
  })
})

describe('hover clip', () => {
  const tool = { tool_media: [{ url: 'https://media.localhost/c.mp4', type: 'clip', sort_order: 0 }] }
  const media = (reduced: boolean) => vi.stubGlobal('matchMedia', (q: string) => ({ matches: reduced && q.includes('reduce'), media: q, addEventListener() {}, removeEventListener() {} }))
  afterEach(() => vi.unstubAllGlobals())

  it('plays after 400 ms of rest, not after 399 ms, and stops on leave', () => {
    vi.useFakeTimers()
    try {
      media(false)
      const { container } = render(<ToolTile slug="s" title="Clip tool" tool={tool} from="store" />)
      const tile = screen.getByRole('button', { name: /Clip tool/ })
      fireEvent.pointerEnter(tile)
      act(() => vi.advanceTimersByTime(399))
      expect(container.querySelector('video')).toBeNull()
      fireEvent.pointerLeave(tile)
      act(() => vi.advanceTimersByTime(10))
      expect(container.querySelector('video')).toBeNull()
      fireEvent.pointerEnter(tile)
      act(() => vi.advanceTimersByTime(400))
      const video = container.querySelector('video')!
      expect(video).toHaveAttribute('src', 'https://media.localhost/c.mp4')
      expect(video.style.opacity).toBe('0')
      fireEvent.playing(video)
      expect(video.style.opacity).toBe('1')
      fireEvent.pointerLeave(tile)
      expect(container.querySelector('video')).toBeNull()
    } finally {
      vi.useRealTimers()
    }
  })

  it('never plays with reduced motion', () => {
    vi.useFakeTimers()
    try {
      media(true)
      const { container } = render(<ToolTile slug="s" title="Clip tool" tool={tool} from="store" />)
      fireEvent.pointerEnter(screen.getByRole('button', { name: /Clip tool/ }))
      act(() => vi.advanceTimersByTime(5000))
      expect(container.querySelector('video')).toBeNull()
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('cards', () => {
  afterEach(() => {
    localStorage.clear()
    InstallsStore.setState({ manifests: new Map() })
    RouteStore.setState({ route: { id: 'store' } })
  })
  const tool = { id: 'pix', slug: 'pix', title: 'Pixel', description: 'Draw sprites', categories: ['music'], platforms: ['linux', 'amiga'], price_eur: 20, sale_price_eur: 15, sale_reference_price_eur: 18 }
  const manifest = installRecord('pix', '1.0.0')

  const statuses: Array<[string, boolean, boolean, string | null]> = [
    ['neither', false, false, null],
    ['owned only', false, true, 'In library'],
    ['installed only', true, false, 'Installed'],
    ['installed and owned', true, true, 'Installed'],
  ]
  it.each(statuses)('showcase status: %s', (_name, installed, owned, text) => {
    if (installed) InstallsStore.setState({ manifests: new Map([['pix', manifest]]) })
    if (owned) writeOwnedIds(['pix'])
    render(<ShowcaseCard tool={tool} />)
    const card = screen.getByRole('button', { name: /Pixel/ })
    for (const t of ['Installed', 'In library']) expect(card.textContent?.includes(t), t).toBe(t === text)
  })

  it('showcase: category shown as it is, description, icons-only platforms, price; a press opens the product page', () => {
    render(<ShowcaseCard tool={tool} />)
    const card = screen.getByRole('button', { name: /Pixel/ })
    expect(card).toHaveTextContent('music')
    expect(card).toHaveTextContent('Draw sprites')
    expect(screen.getByRole('img', { name: 'Linux, amiga' })).toBeInTheDocument()
    expect(card).toHaveTextContent('18.00 €15.00 €incl. VAT')
    fireEvent.click(card)
    expect(RouteStore.getState().route).toEqual({ id: 'detail', slug: 'pix', from: 'store' })
  })

  it('tile: the badge beside the title; a press keeps its origin', () => {
    render(<ToolTile slug="pix" title="Pixel" tool={{}} badge="New" from="discover" />)
    const tile = screen.getByRole('button', { name: /Pixel/ })
    expect(tile).toHaveTextContent('PixelNew')
    fireEvent.click(tile)
    expect(RouteStore.getState().route).toEqual({ id: 'detail', slug: 'pix', from: 'discover' })
  })

  it('EmptyState shows its title, hint and action', () => {
    render(<EmptyState title="Nothing here" hint="Try another search." action={<button type="button">Clear</button>} />)
    expect(screen.getByText('Nothing here')).toBeInTheDocument()
    expect(screen.getByText('Try another search.')).toBeInTheDocument()
    expect(screen.getByRole('button', { name: 'Clear' })).toBeInTheDocument()
  })
})

describe('launcher.db cache', () => {
  afterEach(() => forgetCacheDb())
  it('writes and reads JSON values under a key', async () => {
    const fake = new FakeLauncher()
    window.__TANVO_IPC__ = fake.bridge()
    expect(await readCache('library:u')).toBeUndefined()
    await writeCache('library:u', [{ id: 'p' }], 1234)
    await writeCache('library:u', [{ id: 'q' }], 5678)
    expect(await readCache('library:u')).toEqual([{ id: 'q' }])
    const rows = await (await cacheDb()).select('SELECT key, updated_at FROM cache')
    expect(rows).toEqual([{ key: 'library:u', updated_at: 5678 }])
    fake.close()
  })

  it('a failed first opening stays failed: reads give none, writes fail', async () => {
    const fake = new FakeLauncher().answer('plugin:sql|load', fail('database locked'))
    window.__TANVO_IPC__ = fake.bridge()
    expect(await readCache('k')).toBeUndefined()
    await expect(writeCache('k', 1)).rejects.toThrow('database locked')
    expect(fake.callsOf('plugin:sql|load')).toHaveLength(1)
    fake.close()
  })
})

describe('last opened', () => {
  afterEach(() => forgetToolOpensConnection())
  it('maps each tool to its newest launch; a failure gives the empty map', async () => {
    const fake = new FakeLauncher()
    window.__TANVO_IPC__ = fake.bridge()
    await recordToolOpen('a', 100)
    await recordToolOpen('b', 300)
    await recordToolOpen('a', 200)
    expect([...(await loadLastOpened())]).toEqual([
      ['b', 300],
      ['a', 200],
    ])
    fake.close()
    forgetToolOpensConnection()
    window.__TANVO_IPC__ = new FakeLauncher().answer('plugin:sql|load', fail('no database')).bridge()
    expect(await loadLastOpened()).toEqual(new Map())
  })
})
