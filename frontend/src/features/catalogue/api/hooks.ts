// The data hooks of the catalogue screens. Age-limited results are filtered each time they are read, so a change
// of the parental lock shows or hides tools at once, without a new query.
import { useCallback, useMemo, useReducer, useRef, useEffect, useState } from 'react'
import { create } from 'zustand'
import { onToolOpened } from './toolOpens'
import { ageAllowed, filterByAge, useAgeLimit } from '../../shell/stores'
import * as ops from './catalogue'
import { isOwnedCached } from './ownedIds'
import { SEARCH_PAGE_SIZE, type SearchInput } from './queries'
import type { CategoryCounts, DeveloperRank, LibraryEntry, ToolRecord, ToolSummary, UserProfile } from './types'
import { errorText, useAsyncData, type AsyncData } from '../../../lib/useAsyncData'

function useLimited<T extends { age_rating?: number | null }>(result: AsyncData<T[]>): AsyncData<T[]> {
  const limit = useAgeLimit()
  const data = useMemo(() => (result.data === undefined ? undefined : filterByAge(result.data, limit)), [result.data, limit])
  return { ...result, data }
}

// The profile as last loaded by any use (the header's, the settings panel's): a use whose own load got no answer (a
// slow start) shows it as soon as another one has it. Forgotten when the user leaves; a load still under way then
// belongs to the previous user and is dropped.
const SharedProfile = create<{ profile: UserProfile | null | undefined }>(() => ({ profile: undefined }))
let profileGeneration = 0

export function forgetProfile(): void {
  profileGeneration++
  SharedProfile.setState({ profile: undefined })
}

async function loadSharedProfile(): Promise<UserProfile | null> {
  const mine = profileGeneration
  const profile = await ops.loadUserProfile()
  if (mine === profileGeneration) SharedProfile.setState({ profile })
  return profile
}

export function useUserProfile(): AsyncData<UserProfile | null> {
  const result = useAsyncData(loadSharedProfile, [])
  const shared = SharedProfile((s) => s.profile)
  const data = shared !== undefined ? shared : result.data
  return { ...result, data, loading: data === undefined && result.loading }
}

export function useLibrary(): AsyncData<LibraryEntry[]> {
  // The snapshot this device holds shows at once; the service's answer replaces it when it comes (offline, the
  // user check may take its whole time limit).
  const snapshot = useAsyncData(ops.loadLibrarySnapshot, [])
  const [changes, setChanges] = useState(0)
  useEffect(() => ops.onLibraryChanged(() => setChanges((n) => n + 1)), [])
  const result = useAsyncData(ops.loadLibrary, [changes])
  const shown = result.data ?? snapshot.data ?? undefined
  const limit = useAgeLimit()
  const data = useMemo(() => shown?.filter((e) => ageAllowed(e.tools?.age_rating, limit)), [shown, limit])
  return { ...result, data, loading: shown === undefined && (result.loading || snapshot.loading) }
}

export interface ToolSearch {
  items: ToolSummary[]
  hasMore: boolean
  loading: boolean
  error: string | null
  loadMore(): void
}

interface SearchState {
  rows: ToolSummary[]
  hasMore: boolean
  loading: boolean
  error: string | null
}

export function useToolSearch({ q, categories, sort }: SearchInput): ToolSearch {
  // Kept in a ref and changed synchronously, so loadMore sees a load it started a moment ago.
  const state = useRef<SearchState>({ rows: [], hasMore: false, loading: true, error: null })
  const [, rerender] = useReducer((n: number) => n + 1, 0)
  const update = useCallback((patch: Partial<SearchState>) => {
    state.current = { ...state.current, ...patch }
    rerender()
  }, [])
  // Bumped by every new search and by unmounting: loads of an older generation (a first page or a "Show more"
  // page of the previous search) change nothing.
  const generation = useRef(0)
  const input = useRef<SearchInput>({ q, categories, sort })
  const key = JSON.stringify([q, categories, sort])

  useEffect(() => {
    const mine = ++generation.current
    input.current = { q, categories, sort }
    update({ loading: true, error: null })
    ops.loadSearchPage(input.current, 0).then(
      (rows) => {
        if (generation.current === mine) update({ rows, hasMore: rows.length === SEARCH_PAGE_SIZE, loading: false })
      },
      (e: unknown) => {
        if (generation.current === mine) update({ loading: false, error: errorText(e) })
      },
    )
    const gen = generation
    return () => {
      gen.current++
    }
    // key stands for q, categories and sort (a new categories array with the same ids is the same search).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, update])

  const loadMore = useCallback(() => {
    const s = state.current
    if (s.loading || !s.hasMore) return
    const mine = generation.current
    update({ loading: true })
    // The page follows from the rows loaded, before the age limit.
    ops.loadSearchPage(input.current, Math.floor(s.rows.length / SEARCH_PAGE_SIZE)).then(
      (rows) => {
        if (generation.current === mine) update({ rows: [...state.current.rows, ...rows], hasMore: rows.length === SEARCH_PAGE_SIZE, loading: false })
      },
      (e: unknown) => {
        if (generation.current === mine) update({ loading: false, error: errorText(e) })
      },
    )
  }, [update])

  const limit = useAgeLimit()
  const { rows, hasMore, loading, error } = state.current
  const items = useMemo(() => filterByAge(rows, limit), [rows, limit])
  return { items, hasMore, loading, error, loadMore }
}

/** Counts of the visible tools that pass the age limit, keys in the order categories first occur. */
export function countCategories(rows: ReadonlyArray<{ categories?: string[] | null; age_rating?: number | null }>, limit: number | null): CategoryCounts {
  const allowed = filterByAge(rows, limit)
  const byCategory = new Map<string, number>()
  for (const row of allowed) for (const id of row.categories ?? []) byCategory.set(id, (byCategory.get(id) ?? 0) + 1)
  return { total: allowed.length, byCategory }
}

/** The counts with the state of their load, for a page that tells loading and failure apart from none. */
export function useCategoryCountsLoad(): AsyncData<CategoryCounts> {
  const result = useAsyncData(ops.loadCategoryRows, [])
  const limit = useAgeLimit()
  const data = useMemo(() => (result.data === undefined ? undefined : countCategories(result.data, limit)), [result.data, limit])
  return { ...result, data }
}

/** The counts, or undefined while they are not loaded or when the load failed. */
export function useCategoryCounts(): CategoryCounts | undefined {
  return useCategoryCountsLoad().data
}

export function useTrendingTools(n = 10): AsyncData<ToolSummary[]> {
  return useLimited(useAsyncData(() => ops.loadTrending(n), [n]))
}

export function useFeaturedTools(): AsyncData<ToolSummary[]> {
  return useLimited(useAsyncData(() => ops.loadFeatured(), []))
}

export function useLatestTools(n = 12): AsyncData<ToolSummary[]> {
  return useLimited(useAsyncData(() => ops.loadLatest(n), [n]))
}

export interface Leaderboards {
  topSales: ToolSummary[]
  topRated: ToolSummary[]
  topDevelopers: DeveloperRank[]
}

export function useLeaderboards(): AsyncData<Leaderboards> {
  const result = useAsyncData(ops.loadLeaderboards, [])
  const limit = useAgeLimit()
  const data = useMemo(
    () => (result.data === undefined ? undefined : { ...result.data, topSales: filterByAge(result.data.topSales, limit), topRated: filterByAge(result.data.topRated, limit) }),
    [result.data, limit],
  )
  return { ...result, data }
}

export function useToolBySlug(slug: string): AsyncData<ToolRecord | null> {
  return useAsyncData(() => ops.loadToolBySlug(slug), [slug])
}

const never = new Promise<boolean>(() => {})

/** Owned at once when the owned-ids record says so; the backend's answer follows. */
export function useOwnsTool(toolId: string): AsyncData<boolean> {
  return useAsyncData(() => (toolId ? ops.loadOwnsTool(toolId) : never), [toolId], isOwnedCached(toolId) ? true : undefined)
}

export function useWishlist(): AsyncData<ToolSummary[]> {
  return useLimited(useAsyncData(ops.loadWishlist, []))
}

/**
 * The tools of `ids` that the parental age limit hides; while their ratings for exactly these ids are not known,
 * all of them count as hidden. Without a limit none are, and nothing is asked.
 */
export function useAgeHidden(ids: readonly string[]): ReadonlySet<string> {
  const limit = useAgeLimit()
  const key = limit === null ? '' : ids.join('\n')
  const { data } = useAsyncData(async () => ({ key, ratings: key ? await ops.loadAgeRatings(ids) : new Map<string, number | null>() }), [key])
  return useMemo(() => {
    if (limit === null) return new Set<string>()
    if (!data || data.key !== key) return new Set(ids)
    return new Set(ids.filter((id) => !ageAllowed(data.ratings.get(id), limit)))
  }, [data, key, limit, ids])
}

/** Read again after every recorded launch, so "Last opened" changes without leaving the page. */
export function useLastOpened(): AsyncData<Map<string, number>> {
  const [opens, setOpens] = useState(0)
  useEffect(() => onToolOpened(() => setOpens((n) => n + 1)), [])
  return useAsyncData(ops.loadLastOpened, [opens])
}
