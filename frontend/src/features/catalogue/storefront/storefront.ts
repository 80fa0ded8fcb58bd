// The store page's rules: which layout and navigation tabs a catalogue of a given size gets, which featured
// sections show, and how the hero moves.
import type { Route } from '../../shell/stores'

export const STORE_THRESHOLDS = { store: 8, rail: 5 } as const
/** The all-tools layout and the newest rail read twice the small-catalogue size. */
export const LATEST_COUNT = 2 * STORE_THRESHOLDS.store
export const TILE_GRID_MAX = 8
export const HERO_TOOLS = 4
export const HERO_ROTATE_MS = 7000
export const BLOG_RAIL_POSTS = 3

export type StoreTab = 'all' | 'featured' | 'browse' | 'blog'

export const STORE_TAB_LABELS: Readonly<Record<StoreTab, string>> = { all: 'All tools', featured: 'Featured', browse: 'Browse', blog: 'Blog' }

export const STORE_TAB_ROUTES: Readonly<Record<StoreTab, Route>> = {
  all: { id: 'store' },
  featured: { id: 'store' },
  browse: { id: 'discover' },
  blog: { id: 'news' },
}

export type StoreSectionId = 'hero' | 'trending' | 'categories' | 'latest'

export const isSmallCatalogue = (total: number) => total < STORE_THRESHOLDS.store

export function storeTabs(total: number): StoreTab[] {
  return isSmallCatalogue(total) ? ['all', 'blog'] : ['featured', 'browse', 'blog']
}

/** The featured layout's sections, in their fixed order. */
export function storeSections({ featured, trending, latest }: { featured: number; trending: number; latest: number }): StoreSectionId[] {
  const out: StoreSectionId[] = []
  if (featured > 0) out.push('hero')
  if (trending >= STORE_THRESHOLDS.rail) out.push('trending')
  out.push('categories')
  if (latest > 0) out.push('latest')
  return out
}

/** The tab the bar marks on `route`, or null (also when that tab is not in the set shown). */
export function currentStoreTab(route: Pick<Route, 'id'>, tabs: readonly StoreTab[]): StoreTab | null {
  let tab: StoreTab | null = null
  if (route.id === 'store') tab = tabs[0] ?? null
  else if (route.id === 'discover') tab = 'browse'
  else if (route.id === 'news' || route.id === 'post') tab = 'blog'
  return tab !== null && tabs.includes(tab) ? tab : null
}

/** The hero's next index: one on, wrapping from the last tool to the first. */
export function nextHeroIndex(index: number, count: number): number {
  return index + 1 >= count ? 0 : index + 1
}

/** The tool shown for an index; an index beyond the list shows the last tool. */
export function heroTool<T>(tools: readonly T[], index: number): T | undefined {
  return tools[Math.min(index, tools.length - 1)]
}

/** "1 tool", "7 tools". */
export const toolCount = (n: number) => `${n} tool${n === 1 ? '' : 's'}`
