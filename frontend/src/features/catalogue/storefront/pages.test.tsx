// The store and discover pages over stand-in catalogue loads: layouts by catalogue size, the trending threshold,
// the hero's rotation under a controlled clock, the blog row, and discover's filters and superseded searches.
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { DeveloperRank, ToolSummary } from '../api/types'
import { EffectsStore, ParentalLockStore, RouteStore } from '../../shell/stores'
import { forgetPostList } from '../../content'
import { DiscoverPage } from './components/DiscoverPage'
import { StoreNav } from './components/StoreNav'
import { StorePage } from './components/StorePage'

const data = vi.hoisted(() => ({
  tools: [] as ToolSummary[],
  trending: [] as ToolSummary[],
  featured: [] as ToolSummary[],
  wishlist: [] as ToolSummary[],
  posts: [] as Array<Record<string, unknown>>,
  search: null as null | ((input: { q: string; categories: readonly string[]; sort: string }, page: number) => Promise<ToolSummary[]>),
  searches: [] as Array<{ q: string; categories: readonly string[]; sort: string; page: number }>,
  leaderboards: { topSales: [], topRated: [], topDevelopers: [] } as { topSales: ToolSummary[]; topRated: ToolSummary[]; topDevelopers: DeveloperRank[] },
}))

vi.mock('../api/catalogue', async (original) => ({
  ...(await original<typeof import('../api/catalogue')>()),
  loadCategoryRows: async () => data.tools.map((t) => ({ categories: t.categories, age_rating: t.age_rating })),
  loadLatest: async (n: number) => data.tools.slice(0, n),
  loadTrending: async (n: number) => data.trending.slice(0, n),
  loadFeatured: async () => data.featured,
  loadWishlist: async () => data.wishlist,
  loadLeaderboards: async () => data.leaderboards,
  loadSearchPage: (input: { q: string; categories: readonly string[]; sort: string }, page: number) => {
    data.searches.push({ ...input, page })
    return data.search ? data.search(input, page) : Promise.resolve([])
  },
}))

// The blog list's reads through a stand-in of the hosted backend's client.
vi.mock('../../account/client/backendClient', () => {
  const query = {
    select: () => query,
    eq: () => query,
    order: () => query,
    limit: () => query,
    then: (resolve: (v: unknown) => void) => resolve({ data: data.posts, error: null }),
  }
  return { backendClient: { from: () => query } }
})

function tool(i: number, extra: Partial<ToolSummary> = {}): ToolSummary {
  return {
    id: `t${i}`,
    title: `Tool ${i}`,
    slug: `tool-${i}`,
    description: `About tool ${i}`,
    categories: [i % 2 ? 'game' : 'tool'],
    price_eur: 0,
    review_score: null,
    purchase_count: 0,
    platforms: ['linux'],
    tags: [],
    age_rating: null,
    tool_media: [],
    users: { username: 'mira' },
    cover_url: null,
    logo_url: null,
    ...extra,
  }
}
const tools = (n: number, from = 1, extra: Partial<ToolSummary> = {}) => Array.from({ length: n }, (_, i) => tool(from + i, extra))

beforeEach(() => {
  Object.assign(data, { tools: [], trending: [], featured: [], wishlist: [], posts: [], search: null, searches: [], leaderboards: { topSales: [], topRated: [], topDevelopers: [] } })
  forgetPostList()
  ParentalLockStore.setState({ ready: true, config: null, unlocked: false })
  EffectsStore.setState({ user: false, prefers: false, auto: false, ready: true })
  RouteStore.setState({ route: { id: 'store' } })
})
afterEach(() => vi.useRealTimers())

const tabNames = () => within(screen.getByRole('navigation', { name: 'Store' })).getAllByRole('button').map((b) => b.textContent)
const tilesIn = (section: string) => within(screen.getByRole('region', { name: section })).getAllByRole('button')

describe('store page layouts', () => {
  it.each([
    [1, '1 tool, each one reviewed before release. New tools show up here as soon as they pass.'],
    [7, '7 tools, each one reviewed before release. New tools show up here as soon as they pass.'],
  ])('%i visible tools get the all-tools layout and the tabs All tools and Blog', async (n, text) => {
    data.tools = tools(n)
    render(
      <>
        <StoreNav />
        <StorePage />
      </>,
    )
    await screen.findByText(text)
    expect(screen.getByRole('heading', { name: 'Every tool on Tanvo' })).toBeInTheDocument()
    await waitFor(() => expect(tabNames()).toEqual(['All tools', 'Blog']))
    expect(screen.getByRole('button', { name: 'All tools' })).toHaveAttribute('aria-current', 'page')
    expect(screen.queryByRole('region', { name: 'Browse by category' })).toBeNull()
  })

  it('8 visible tools get the featured layout and the tabs Featured, Browse and Blog', async () => {
    data.tools = tools(8)
    render(
      <>
        <StoreNav />
        <StorePage />
      </>,
    )
    await waitFor(() => expect(tabNames()).toEqual(['Featured', 'Browse', 'Blog']))
    expect(screen.getByRole('button', { name: 'Featured' })).toHaveAttribute('aria-current', 'page')
    await screen.findByRole('region', { name: 'Browse by category' })
    expect(screen.queryByRole('heading', { name: 'Every tool on Tanvo' })).toBeNull()
    // Categories in their order of first occurrence, with their counts.
    const categories = within(screen.getByRole('region', { name: 'Browse by category' })).getAllByRole('button')
    expect(categories.map((b) => b.textContent)).toEqual(['Game4 tools', 'Tool4 tools'])
    fireEvent.click(categories[0]!)
    expect(RouteStore.getState().route).toEqual({ id: 'discover', category: 'game' })
  })

  it('the parental age limit counts: mostly age-restricted tools give the all-tools layout', async () => {
    ParentalLockStore.setState({ ready: true, config: { pinHash: 'x'.repeat(64), salt: 's', maxAge: 12 }, unlocked: false })
    data.tools = [...tools(3), ...tools(9, 4, { age_rating: 18 })]
    render(<StorePage />)
    await screen.findByText(/^3 tools, each one reviewed/)
    expect(screen.getAllByRole('button').filter((b) => b.textContent?.includes('Tool'))).toHaveLength(3)
  })

  it.each([
    [4, 0],
    [5, 5],
    [10, 8],
  ])('%i tools with sales give a trending rail of %i tiles, never a tool without sales', async (sold, shown) => {
    data.tools = tools(16)
    data.trending = [...tools(sold, 1, { purchase_count: 10 }), ...tools(3, 50)]
    render(<StorePage />)
    await screen.findByRole('region', { name: 'New on Tanvo' })
    if (shown === 0) expect(screen.queryByRole('region', { name: 'Trending this week' })).toBeNull()
    else await waitFor(() => expect(tilesIn('Trending this week')).toHaveLength(shown))
    expect(screen.queryByText('Tool 50', { selector: 'span' })).toBeNull()
    // The newest rail shows 8 of the 16 loaded tools.
    expect(tilesIn('New on Tanvo')).toHaveLength(8)
  })

  it('shows the wishlist and the first three articles of the blog, nothing of other kinds', async () => {
    data.tools = tools(2)
    data.wishlist = tools(10, 70)
    const post = (slug: string, type: string) => ({ id: slug, slug, type, category: null, title: `Post ${slug}`, excerpt: null, cover_url: null, created_at: '2026-03-05T12:00:00Z' })
    data.posts = [post('u1', 'update'), post('a1', 'article'), post('f1', 'feature'), post('a2', 'article'), post('n1', 'news'), post('a3', 'article'), post('a4', 'article')]
    render(<StorePage />)
    await screen.findByRole('region', { name: 'From the blog' })
    const cards = within(screen.getByRole('region', { name: 'From the blog' })).getAllByRole('button')
    expect(cards.map((c) => c.querySelector('h3')?.textContent)).toEqual(['Post a1', 'Post a2', 'Post a3'])
    expect(tilesIn('Your wishlist')).toHaveLength(8)
    fireEvent.click(cards[1]!)
    expect(RouteStore.getState().route).toEqual({ id: 'post', slug: 'a2' })
  })
})

describe('hero', () => {
  async function showHero(featured: number) {
    data.tools = tools(8)
    data.featured = tools(featured, 30)
    render(<StorePage />)
    const hero = await screen.findByRole('region', { name: 'Featured' })
    // The hero can be on screen before its effects ran (a loaded machine): the rotation timer must start now,
    // at fake time 0, not inside the first tick.
    await act(async () => {})
    return hero
  }
  const current = (hero: HTMLElement) => within(hero).getByRole('button', { current: true }).textContent
  const tick = (ms: number) => act(() => void vi.advanceTimersByTime(ms))

  it('rotates among the first 4 every 7 s, wrapping around', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const hero = await showHero(6)
    expect(within(hero).getAllByRole('button', { current: false }).length + 1).toBe(5)
    expect(current(hero)).toContain('Tool 30')
    tick(6999)
    expect(current(hero)).toContain('Tool 30')
    tick(1)
    expect(current(hero)).toContain('Tool 31')
    tick(7000 * 3)
    expect(current(hero)).toContain('Tool 30')
  })

  it('pauses while the pointer is over it; 7 s after it leaves the next tool comes', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const hero = await showHero(4)
    tick(5000)
    fireEvent.pointerEnter(hero)
    tick(20_000)
    expect(current(hero)).toContain('Tool 30')
    fireEvent.pointerLeave(hero)
    tick(6999)
    expect(current(hero)).toContain('Tool 30')
    tick(1)
    expect(current(hero)).toContain('Tool 31')
  })

  it('choosing a tool by hand makes it current without restarting the timer', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const hero = await showHero(4)
    tick(3000)
    fireEvent.click(within(hero).getByRole('button', { name: /Tool 32/, current: false }))
    expect(current(hero)).toContain('Tool 32')
    tick(4000)
    expect(current(hero)).toContain('Tool 33')
  })

  it.each([
    ['reduced effects', 4, { user: true }],
    ['the system preference without a choice', 4, { user: null, prefers: true }],
    ['a single tool', 1, {}],
  ])('does not rotate with %s', async (_name, n, effects) => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    EffectsStore.setState(effects)
    const hero = await showHero(n)
    tick(60_000)
    expect(current(hero)).toContain('Tool 30')
  })

  it('no featured tools give no hero', async () => {
    data.tools = tools(8)
    render(<StorePage />)
    await screen.findByRole('region', { name: 'New on Tanvo' })
    expect(screen.queryByRole('region', { name: 'Featured' })).toBeNull()
  })
})

describe('discover', () => {
  const menuButton = () => screen.getByRole('button', { name: /^Filter and sort/ })
  const openMenu = () => {
    if (!screen.queryByRole('dialog', { name: 'Filter and sort' })) fireEvent.click(menuButton())
    return screen.getByRole('dialog', { name: 'Filter and sort' })
  }
  const choose = (section: string, option: RegExp | string) => {
    fireEvent.click(within(within(openMenu()).getByRole('group', { name: section })).getByRole('button', { name: option }))
  }
  const heading = () => within(screen.getByRole('region', { name: 'Results' })).getByRole('heading', { level: 2 }).textContent

  it('opens from the category grid with Game chosen; an unknown id opens the rows', async () => {
    data.search = async () => tools(2)
    RouteStore.setState({ route: { id: 'discover', category: 'game' } })
    const { unmount } = render(<DiscoverPage />)
    await waitFor(() => expect(heading()).toBe('Game'))
    expect(menuButton()).toHaveAccessibleName('Filter and sort: Game')
    await waitFor(() => expect(data.searches.at(-1)).toEqual({ q: '', categories: ['game'], sort: 'popular', page: 0 }))
    unmount()
    RouteStore.setState({ route: { id: 'discover', category: 'music' } })
    render(<DiscoverPage />)
    expect(screen.queryByRole('region', { name: 'Results' })).toBeNull()
    expect(menuButton()).toHaveAccessibleName('Filter and sort')
  })

  it('categories and sort: Newest from the rows picks All, Clear filters returns to the rows', async () => {
    data.tools = tools(3)
    data.search = async () => tools(2)
    RouteStore.setState({ route: { id: 'discover' } })
    render(<DiscoverPage />)
    // Counts appear once loaded, 0 for a category without tools.
    await waitFor(() => expect(within(openMenu()).getByRole('button', { name: 'Game · 2' })).toBeInTheDocument())
    expect(within(openMenu()).getByRole('button', { name: 'All · 3' })).toBeInTheDocument()
    expect(within(openMenu()).getByRole('button', { name: 'Finance · 0' })).toBeInTheDocument()
    choose('Sort by', 'Newest')
    // A single-choice section closes the menu.
    expect(screen.queryByRole('dialog', { name: 'Filter and sort' })).toBeNull()
    expect(heading()).toBe('All tools')
    expect(menuButton()).toHaveAccessibleName('Filter and sort: All, Newest')
    choose('Category', /^Game/)
    expect(heading()).toBe('Game')
    choose('Category', /^Tool/)
    expect(heading()).toBe('Game, Tool')
    expect(menuButton()).toHaveAccessibleName('Filter and sort: Game, Tool, Newest')
    await waitFor(() => expect(data.searches.at(-1)).toEqual({ q: '', categories: ['game', 'tool'], sort: 'newest', page: 0 }))
    fireEvent.click(screen.getByRole('button', { name: 'Clear filters' }))
    expect(screen.queryByRole('region', { name: 'Results' })).toBeNull()
    expect(menuButton()).toHaveAccessibleName('Filter and sort')
  })

  it('a query alone gives no chip and no Clear filters; blanks keep the rows', async () => {
    data.search = async () => []
    RouteStore.setState({ route: { id: 'discover' } })
    render(<DiscoverPage />)
    const field = screen.getByRole('searchbox', { name: 'Search tools…' })
    fireEvent.change(field, { target: { value: '   ' } })
    expect(screen.queryByRole('region', { name: 'Results' })).toBeNull()
    fireEvent.change(field, { target: { value: ' zap ' } })
    expect(heading()).toBe('Results for "zap" in All tools')
    expect(screen.queryByRole('button', { name: 'Clear filters' })).toBeNull()
    expect(await screen.findByText('Nothing found for "zap".')).toBeInTheDocument()
    fireEvent.click(screen.getByRole('button', { name: 'Clear search' }))
    expect(screen.queryByRole('region', { name: 'Results' })).toBeNull()
  })

  it('a superseded search never shows its late answer', async () => {
    const pending = new Map<string, (rows: ToolSummary[]) => void>()
    data.search = (input) => new Promise((resolve) => pending.set(input.q, resolve))
    RouteStore.setState({ route: { id: 'discover' } })
    render(<DiscoverPage />)
    const field = screen.getByRole('searchbox', { name: 'Search tools…' })
    fireEvent.change(field, { target: { value: 'p' } })
    fireEvent.change(field, { target: { value: 'pi' } })
    await waitFor(() => expect([...pending.keys()]).toEqual(['p', 'pi']))
    await act(async () => pending.get('pi')!([tool(1, { title: 'Pixel' })]))
    await screen.findByText('Pixel', { selector: 'span' })
    await act(async () => pending.get('p')!([tool(2, { title: 'Stale' })]))
    expect(screen.queryByText('Stale', { selector: 'span' })).toBeNull()
    expect(screen.getByText('Pixel', { selector: 'span' })).toBeInTheDocument()
  })

  it.each([
    [40, true],
    [39, false],
  ])('a first page of %i tools offers Show more: %s', async (n, more) => {
    data.search = async (_input, page) => (page === 0 ? tools(n, 100) : tools(3, 300))
    RouteStore.setState({ route: { id: 'discover', category: 'all' } })
    render(<DiscoverPage />)
    await screen.findByText('Tool 100', { selector: 'span' })
    expect(screen.queryByRole('button', { name: 'Show more' }) !== null).toBe(more)
    if (!more) return
    fireEvent.click(screen.getByRole('button', { name: 'Show more' }))
    await screen.findByText('Tool 302', { selector: 'span' })
    expect(data.searches.at(-1)?.page).toBe(1)
    expect(screen.queryByRole('button', { name: 'Show more' })).toBeNull()
  })

  it('the rows: trending without a minimum, featured with a star, and the leaderboard ranks and counts', async () => {
    data.trending = tools(2)
    data.featured = tools(6, 10)
    data.tools = tools(3, 40)
    data.leaderboards = {
      topSales: tools(5, 60),
      topRated: [],
      topDevelopers: [
        { username: 'mira', avatar_url: null, total_sales: 1, tool_count: 1 },
        { username: 'kofi', avatar_url: 'data:image/png;base64,iVBORw0KGgo=', total_sales: 0, tool_count: 2 },
      ],
    }
    RouteStore.setState({ route: { id: 'discover' } })
    render(<DiscoverPage />)
    await waitFor(() => expect(tilesIn('Trending')).toHaveLength(2))
    await waitFor(() => expect(tilesIn('Featured')).toHaveLength(4))
    expect(within(screen.getByRole('region', { name: 'Featured' })).getAllByText('★')).toHaveLength(4)
    await waitFor(() => expect(tilesIn('Latest')).toHaveLength(3))

    const board = screen.getByRole('region', { name: 'Leaderboard' })
    expect(within(board).queryByRole('group', { name: 'Top by Rating' })).toBeNull()
    const sales = within(within(board).getByRole('group', { name: 'Top by Sales' })).getAllByRole('button')
    const ranks = sales.map((b) => b.querySelector('span > span')!)
    expect(ranks.map((r) => r.textContent)).toEqual(['#1', '#2', '#3', '#4', '#5'])
    expect(ranks.map((r) => r.className)).toEqual([
      expect.stringContaining('text-accent-text'),
      expect.stringMatching(/text-\[14px\] font-semibold text-text$/),
      expect.stringContaining('text-text-soft'),
      expect.stringContaining('text-[12px] font-medium'),
      expect.stringContaining('text-[12px] font-medium'),
    ])
    fireEvent.click(sales[0]!)
    expect(RouteStore.getState().route).toEqual({ id: 'detail', slug: 'tool-60', from: 'discover' })

    const devs = within(board).getByRole('group', { name: 'Top Developers' })
    expect(within(devs).getByText('M')).toBeInTheDocument()
    expect(within(devs).getByRole('img', { name: 'kofi' })).toBeInTheDocument()
    expect(within(devs).getByText('1 Tool')).toBeInTheDocument()
    expect(within(devs).getByText('1 Sale')).toBeInTheDocument()
    expect(within(devs).getByText('2 Tools')).toBeInTheDocument()
    expect(within(devs).getByText('0 Sales')).toBeInTheDocument()
  })

  it('a failed Show more shows its text and keeps the tools loaded so far; a failed new search shows its text over the previous tools', async () => {
    data.search = async (input, page) => {
      if (input.q === 'boom') throw new Error('search is down')
      if (page > 0) throw new Error('page two is down')
      return tools(40, 100)
    }
    RouteStore.setState({ route: { id: 'discover', category: 'all' } })
    render(<DiscoverPage />)
    await screen.findByText('Tool 139', { selector: 'span' })
    fireEvent.click(screen.getByRole('button', { name: 'Show more' }))
    expect(await screen.findByRole('alert')).toHaveTextContent('page two is down')
    expect(screen.getByText('Tool 100', { selector: 'span' })).toBeInTheDocument()
    fireEvent.change(screen.getByRole('searchbox', { name: 'Search tools…' }), { target: { value: 'boom' } })
    await waitFor(() => expect(screen.getByRole('alert')).toHaveTextContent('search is down'))
    // The previous search's tools stay on screen under the error.
    expect(screen.getByText('Tool 100', { selector: 'span' })).toBeInTheDocument()
  })

  it('a leaderboard with three empty lists is hidden', async () => {
    data.trending = tools(1)
    RouteStore.setState({ route: { id: 'discover' } })
    render(<DiscoverPage />)
    await waitFor(() => expect(tilesIn('Trending')).toHaveLength(1))
    expect(screen.queryByRole('region', { name: 'Leaderboard' })).toBeNull()
  })
})
