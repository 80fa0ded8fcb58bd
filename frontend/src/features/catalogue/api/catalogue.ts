// The catalogue's operations: what the hooks load, as plain async functions. The age limit is not applied here:
// loaded rows stay complete, and the hooks filter them each time they are read.
import type { SupabaseClient } from '@supabase/supabase-js'
import { UNREACHABLE_TEXT, UnreachableError } from '../../../lib/timedFetch'
import { lastOpenedTools } from './toolOpens'
import { readCache, writeCache } from './cacheDb'
import { checkUser, confirmedUserId, storedSessionUserId, tablesClient, USER_CHECK_LIMIT_MS, withinTime } from './client'
import { addOwnedId, writeOwnedIds } from './ownedIds'
import * as q from './queries'
import type { DeveloperRank, LibraryEntry, ToolRecord, ToolRef, ToolSummary, UserProfile } from './types'

/** The client and the confirmed user, or null without a user. */
async function signedIn(): Promise<{ client: SupabaseClient; userId: string } | null> {
  const client = await tablesClient()
  const userId = await confirmedUserId(client)
  return userId ? { client, userId } : null
}

const orNone = <T>(p: Promise<T[]>): Promise<T[]> => p.catch(() => [])

export const libraryCacheKey = (userId: string) => `library:${userId}`

/** The signed-in user's profile, null without a user; a check that got no answer fails (it may answer later). */
export async function loadUserProfile(): Promise<UserProfile | null> {
  const client = await tablesClient()
  const who = await checkUser(client)
  if (who.kind === 'unreachable') throw new UnreachableError(UNREACHABLE_TEXT)
  if (who.kind === 'none') return null
  return q.fetchProfileRow(client, who.userId)
}

/** An own tool as a library row, its absent values made explicit. */
export function ownToolEntry(tool: q.OwnToolRow): LibraryEntry {
  return {
    id: `own-${tool.id}`,
    created_at: tool.created_at,
    eur_paid: 0,
    tools: {
      id: tool.id,
      title: tool.title,
      slug: tool.slug,
      version: tool.version ?? null,
      description: tool.description ?? null,
      categories: tool.categories ?? [],
      platforms: tool.platforms ?? [],
      cover_url: tool.cover_url ?? null,
      cover_meta: tool.cover_meta,
      logo_url: tool.logo_url ?? null,
      tool_media: tool.tool_media ?? [],
      status: tool.status,
      unlisted_at: tool.unlisted_at,
      age_rating: tool.age_rating,
    },
  }
}

/** Purchases of still approved tools (newest first), then own tools not also bought. */
export function assembleLibrary(purchases: readonly q.PurchaseRow[], own: readonly q.OwnToolRow[]): LibraryEntry[] {
  const kept = purchases.filter((p): p is LibraryEntry => p.tools?.status === 'approved')
  const bought = new Set(kept.map((p) => p.tools.id))
  return [...kept, ...own.filter((t) => !bought.has(t.id)).map(ownToolEntry)]
}

/** Shown when the library cannot be loaded for want of a connection and this device holds no copy of it. */
export const LIBRARY_UNREACHABLE_TEXT = UNREACHABLE_TEXT

/**
 * The library; when the purchases cannot be read, the last snapshot of this user stands in. Without a connection
 * the user comes from the session stored on this device, so installed tools can still be started offline.
 */
export async function loadLibrary(): Promise<LibraryEntry[]> {
  const client = await tablesClient()
  const who = await checkUser(client)
  if (who.kind === 'none') return []
  if (who.kind === 'unreachable') {
    const stored = await storedSessionUserId()
    if (!stored) return []
    const snapshot = await readCache<LibraryEntry[]>(libraryCacheKey(stored))
    if (snapshot !== undefined) return snapshot
    throw new Error(LIBRARY_UNREACHABLE_TEXT)
  }
  const key = libraryCacheKey(who.userId)
  try {
    const [purchases, own] = await withinTime(
      Promise.all([q.fetchLibraryPurchases(client, who.userId), orNone(q.fetchOwnTools(client, who.userId))]),
      USER_CHECK_LIMIT_MS,
      LIBRARY_UNREACHABLE_TEXT,
    )
    const result = assembleLibrary(purchases, own)
    writeCache(key, result).catch(() => {})
    writeOwnedIds(result.map((e) => e.tools.id))
    return result
  } catch (e) {
    const snapshot = await readCache<LibraryEntry[]>(key)
    if (snapshot !== undefined) return snapshot
    throw e
  }
}

const libraryListeners = new Set<() => void>()

/** The user's library changed in this launcher (a claim, a payment): every library on screen loads again. */
export function libraryChanged(): void {
  for (const listener of [...libraryListeners]) listener()
}

/** Calls `listener` after each libraryChanged; gives the unsubscribe. */
export function onLibraryChanged(listener: () => void): () => void {
  libraryListeners.add(listener)
  return () => void libraryListeners.delete(listener)
}

/** The snapshot of the user whose session this device holds, read without the network; null when there is none. */
export async function loadLibrarySnapshot(): Promise<LibraryEntry[] | null> {
  const stored = await storedSessionUserId()
  if (!stored) return null
  return (await readCache<LibraryEntry[]>(libraryCacheKey(stored))) ?? null
}

/** Tool id → age rating for the given ids (a tool the table does not hold has no entry). */
export async function loadAgeRatings(ids: readonly string[]): Promise<Map<string, number | null>> {
  if (ids.length === 0) return new Map()
  const list = await q.fetchAgeRatings(await tablesClient(), ids)
  return new Map(list.map((r) => [r.id, r.age_rating ?? null]))
}

export function loadSearchPage(input: q.SearchInput, page: number): Promise<ToolSummary[]> {
  return tablesClient().then((c) => q.fetchSearchPage(c, input, page))
}

export async function loadCategoryRows() {
  return q.fetchCategoryRows(await tablesClient())
}

export async function loadTrending(n: number) {
  return q.fetchTrending(await tablesClient(), n)
}

export async function loadFeatured(now = new Date()) {
  return q.fetchFeatured(await tablesClient(), now.toISOString())
}

export async function loadLatest(n: number) {
  return q.fetchLatest(await tablesClient(), n)
}

/** Developers by their visible tools' sales, equal totals in the order they first came, at most 10. */
export function rankDevelopers(rows: readonly q.ToolSales[]): DeveloperRank[] {
  const groups = new Map<string, DeveloperRank>()
  for (const row of rows) {
    if (!row.users) continue
    const sales = row.purchase_count ?? 0
    const known = groups.get(row.users.username)
    if (known) {
      known.total_sales += sales
      known.tool_count += 1
    } else {
      groups.set(row.users.username, { username: row.users.username, avatar_url: row.users.avatar_url ?? null, total_sales: sales, tool_count: 1 })
    }
  }
  // Array sort is stable, so equal totals keep their first-occurrence order.
  return [...groups.values()].sort((a, b) => b.total_sales - a.total_sales).slice(0, 10)
}

export interface LeaderboardRows {
  topSales: ToolSummary[]
  topRated: ToolSummary[]
  topDevelopers: DeveloperRank[]
}

export async function loadLeaderboards(): Promise<LeaderboardRows> {
  const c = await tablesClient()
  const [topSales, topRated, devs] = await Promise.all([orNone(q.fetchTopSales(c)), orNone(q.fetchTopRated(c)), orNone(q.fetchToolSales(c))])
  return { topSales, topRated, topDevelopers: rankDevelopers(devs) }
}

export async function loadToolBySlug(slug: string): Promise<ToolRecord | null> {
  if (!slug) return null
  return q.fetchToolRecord(await tablesClient(), slug)
}

/** The approved tool with this id, or null for no such tool and for any failure. */
export async function fetchToolById(toolId: string): Promise<ToolRef | null> {
  try {
    return await q.fetchToolRef(await tablesClient(), toolId)
  } catch {
    return null
  }
}

/** Rewrites the owned-ids record from the backend; does nothing without a user. */
export async function refreshOwnedToolIds(): Promise<void> {
  const s = await signedIn()
  if (!s) return
  const [bought, own] = await Promise.all([orNone(q.fetchPurchasedToolIds(s.client, s.userId)), orNone(q.fetchOwnToolIds(s.client, s.userId))])
  const ids = [...bought.map((r) => r.tool_id), ...own.map((r) => r.id)].filter((id): id is string => Boolean(id))
  writeOwnedIds(ids)
}

export async function loadOwnsTool(toolId: string): Promise<boolean> {
  const s = await signedIn()
  if (!s) return false
  const [purchase, own] = await Promise.all([q.fetchPurchaseOf(s.client, s.userId, toolId), q.fetchOwnToolOf(s.client, s.userId, toolId).catch(() => null)])
  const owned = Boolean(purchase) || Boolean(own)
  if (owned) addOwnedId(toolId)
  return owned
}

export async function loadWishlist(): Promise<ToolSummary[]> {
  const s = await signedIn()
  if (!s) return []
  const ids = (await q.fetchWishlistIds(s.client, s.userId)).map((r) => r.tool_id)
  if (ids.length === 0) return []
  return q.fetchToolsByIds(s.client, ids)
}

/** Tool id → time of its newest launch; empty on any failure. */
export async function loadLastOpened(): Promise<Map<string, number>> {
  try {
    return new Map((await lastOpenedTools(500)).map((o) => [o.tool_id, o.opened_at]))
  } catch {
    return new Map()
  }
}
