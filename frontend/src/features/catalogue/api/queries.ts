// Every read of the hosted tables that the store, discover, library and product screens make, as plain functions
// over the client. Read-only: nothing here inserts, updates or deletes. A failed query throws an Error holding the
// service's message.
import type { SupabaseClient } from '@supabase/supabase-js'
import { UnreachableError } from '../../../lib/timedFetch'
import { checkedRow, checkedRows } from './rowChecks'
import type { LibraryTool, ToolRecord, ToolRef, ToolSummary, UserProfile } from './types'

export const TOOL_CARD_COLUMNS =
  'id, title, slug, description, categories, price_eur, sale_price_eur, sale_ends_at, sale_reference_price_eur, review_score, purchase_count, platforms, tags, cover_url, cover_meta, logo_url, age_rating, tool_media(url, type, sort_order), users(username)'
export const LEADERBOARD_COLUMNS =
  'id, title, slug, price_eur, sale_price_eur, sale_ends_at, sale_reference_price_eur, purchase_count, review_score, cover_url, cover_meta, logo_url, age_rating, tool_media(url, type, sort_order), users(username, avatar_url)'
export const TOOL_RECORD_COLUMNS =
  'id, title, slug, description, long_description, categories, price_eur, sale_price_eur, sale_ends_at, sale_reference_price_eur, platforms, version, system_requirements, review_score, purchase_count, cover_url, cover_meta, logo_url, age_rating, age_rating_source, age_rating_reasons, age_rating_questionnaire, security_updates_until, safety_notes, page_blocks, tool_media(id, url, type, sort_order, has_audio), users(username, avatar_url, manufacturer_name, manufacturer_website, manufacturer_outside_eu), tool_versions(version, notes, created_at)'
export const LIBRARY_PURCHASE_COLUMNS =
  'id, created_at, eur_paid, tools(id, title, slug, version, description, categories, platforms, cover_url, cover_meta, logo_url, tool_media(url, type, sort_order), status, unlisted_at, age_rating)'
export const OWN_TOOL_COLUMNS =
  'id, title, slug, version, description, categories, platforms, cover_url, cover_meta, logo_url, tool_media(url, type, sort_order), created_at, status, unlisted_at, age_rating'

export const SEARCH_PAGE_SIZE = 40

export const SORT_OPTIONS = [
  { value: 'popular', label: 'Most popular' },
  { value: 'newest', label: 'Newest' },
  { value: 'price_asc', label: 'Price: low to high' },
  { value: 'price_desc', label: 'Price: high to low' },
  { value: 'rating', label: 'Best rated' },
] as const
export type SortValue = (typeof SORT_OPTIONS)[number]['value']

interface Order {
  column: string
  ascending: boolean
  nullsFirst?: boolean
}

/** The search order of a sort value; unknown values sort like "popular". */
export function sortOrder(sort: string): Order {
  switch (sort) {
    case 'newest':
      return { column: 'created_at', ascending: false }
    case 'price_asc':
      return { column: 'price_eur', ascending: true }
    case 'price_desc':
      return { column: 'price_eur', ascending: false }
    case 'rating':
      // The service puts nulls first when sorting descending; unscored tools belong at the end.
      return { column: 'review_score', ascending: false, nullsFirst: false }
    default:
      return { column: 'purchase_count', ascending: false }
  }
}

/**
 * The search condition on title or description. The text is first escaped for the pattern itself (backslash,
 * "%" and "_" are the pattern's own characters; "*" stands for "%" at the service, so it becomes the one-character
 * wildcard), then quoted for the filter (backslashes doubled, double quotes preceded by a backslash), so that the
 * text is found as typed.
 */
export function searchFilter(text: string): string {
  const pattern = text.replace(/[\\%_]/g, (c) => `\\${c}`).replaceAll('*', '_')
  const quoted = pattern.replaceAll('\\', '\\\\').replaceAll('"', '\\"')
  return `title.ilike."%${quoted}%",description.ilike."%${quoted}%"`
}

/**
 * Throws the service's message for a failed answer: an UnreachableError when no answer came (status 0: no
 * connection, the time limit) or the service itself failed (5xx), a plain Error for a refusal of the query.
 */
function rows<T>(result: { data: unknown; error: { message: string } | null; status?: number }): T {
  if (result.error) {
    const status = result.status ?? 0
    throw status === 0 || status >= 500 ? new UnreachableError(result.error.message) : new Error(result.error.message)
  }
  return result.data as T
}

/** The rows of an answer with the shape of `columns`; malformed ones are left out (rowChecks.ts). */
function listOf<T>(table: string, columns: string, result: Parameters<typeof rows>[0]): T[] {
  return checkedRows<T>(table, columns, rows<unknown[] | null>(result))
}

/** The one row of an answer (or null for none), failing with `failure` when it is malformed. */
function oneOf<T>(table: string, columns: string, result: Parameters<typeof rows>[0], failure: string): T {
  const row = rows<unknown>(result)
  return (row === null ? null : checkedRow<T>(table, columns, row, failure)) as T
}

export const TOOL_UNREADABLE_TEXT = "This tool's page could not be read. Please try again later."
const ROW_UNREADABLE_TEXT = 'The answer of Tanvo could not be read. Please try again later.'

const visibleTools = (client: SupabaseClient, columns: string) => client.from('tools').select(columns).eq('status', 'approved').is('unlisted_at', null)

/** The age ratings of the given tools, whatever their status. */
export async function fetchAgeRatings(client: SupabaseClient, ids: readonly string[]): Promise<Array<{ id: string; age_rating: number | null }>> {
  return listOf('tools', 'id, age_rating', await client.from('tools').select('id, age_rating').in('id', [...ids]))
}

export async function fetchProfileRow(client: SupabaseClient, userId: string): Promise<UserProfile> {
  const columns = 'id, username, role, avatar_url'
  return oneOf('users', columns, await client.from('users').select(columns).eq('id', userId).single(), ROW_UNREADABLE_TEXT)
}

export interface PurchaseRow {
  id: string
  created_at: string
  eur_paid: number
  tools: LibraryTool | null
}

export async function fetchLibraryPurchases(client: SupabaseClient, userId: string): Promise<PurchaseRow[]> {
  return listOf('purchases', LIBRARY_PURCHASE_COLUMNS, await client.from('purchases').select(LIBRARY_PURCHASE_COLUMNS).eq('buyer_id', userId).eq('active', true).order('created_at', { ascending: false }))
}

export type OwnToolRow = Omit<LibraryTool, 'version' | 'description' | 'cover_url' | 'logo_url' | 'categories' | 'platforms' | 'tool_media'> &
  Partial<Pick<LibraryTool, 'version' | 'description' | 'cover_url' | 'logo_url' | 'categories' | 'platforms' | 'tool_media'>> & { created_at: string }

export async function fetchOwnTools(client: SupabaseClient, userId: string): Promise<OwnToolRow[]> {
  return listOf('tools', OWN_TOOL_COLUMNS, await client.from('tools').select(OWN_TOOL_COLUMNS).eq('creator_id', userId).eq('status', 'approved').order('created_at', { ascending: false }))
}

export interface SearchInput {
  q: string
  categories: readonly string[]
  sort: string
}

/** One page of 40 search results from offset 40 × page. */
export async function fetchSearchPage(client: SupabaseClient, { q, categories, sort }: SearchInput, page: number): Promise<ToolSummary[]> {
  let query = visibleTools(client, TOOL_CARD_COLUMNS)
  if (categories.length > 0) query = query.overlaps('categories', [...categories])
  const text = q.trim()
  if (text) query = query.or(searchFilter(text))
  const { column, ...options } = sortOrder(sort)
  const from = SEARCH_PAGE_SIZE * page
  const result = await query
    .order(column, options)
    .order('id', { ascending: true })
    .range(from, from + SEARCH_PAGE_SIZE - 1)
  return listOf('tools', TOOL_CARD_COLUMNS, result)
}

export async function fetchCategoryRows(client: SupabaseClient): Promise<Array<Pick<ToolSummary, 'categories' | 'age_rating'>>> {
  return listOf('tools', 'categories, age_rating', await visibleTools(client, 'categories, age_rating'))
}

export async function fetchTrending(client: SupabaseClient, n: number): Promise<ToolSummary[]> {
  return listOf('tools', TOOL_CARD_COLUMNS, await visibleTools(client, TOOL_CARD_COLUMNS).order('purchase_count', { ascending: false }).limit(n))
}

/** Visible tools whose boost lasts beyond `nowIso`, the longest-boosted first, at most 8. */
export async function fetchFeatured(client: SupabaseClient, nowIso: string): Promise<ToolSummary[]> {
  return listOf('tools', TOOL_CARD_COLUMNS, await visibleTools(client, TOOL_CARD_COLUMNS).gt('boost_until', nowIso).order('boost_until', { ascending: false }).limit(8))
}

export async function fetchLatest(client: SupabaseClient, n: number): Promise<ToolSummary[]> {
  return listOf('tools', TOOL_CARD_COLUMNS, await visibleTools(client, TOOL_CARD_COLUMNS).order('created_at', { ascending: false }).limit(n))
}

export async function fetchTopSales(client: SupabaseClient): Promise<ToolSummary[]> {
  return listOf('tools', LEADERBOARD_COLUMNS, await visibleTools(client, LEADERBOARD_COLUMNS).order('purchase_count', { ascending: false }).limit(10))
}

export async function fetchTopRated(client: SupabaseClient): Promise<ToolSummary[]> {
  return listOf('tools', LEADERBOARD_COLUMNS, await visibleTools(client, LEADERBOARD_COLUMNS).gt('review_score', 0).order('review_score', { ascending: false }).limit(10))
}

/** One visible tool's sales and its developer, the rows the developer ranking adds up. */
export interface ToolSales {
  purchase_count: number | null
  users: { username: string; avatar_url: string | null } | null
}

export async function fetchToolSales(client: SupabaseClient): Promise<ToolSales[]> {
  const columns = 'purchase_count, users(username, avatar_url)'
  return listOf('tools', columns, await visibleTools(client, columns))
}

export async function fetchToolRecord(client: SupabaseClient, slug: string): Promise<ToolRecord> {
  return oneOf('tools', TOOL_RECORD_COLUMNS, await client.from('tools').select(TOOL_RECORD_COLUMNS).eq('slug', slug).eq('status', 'approved').single(), TOOL_UNREADABLE_TEXT)
}

export async function fetchToolRef(client: SupabaseClient, toolId: string): Promise<ToolRef | null> {
  const columns = 'id, slug, title, version, age_rating'
  return oneOf('tools', columns, await client.from('tools').select(columns).eq('id', toolId).eq('status', 'approved').maybeSingle(), ROW_UNREADABLE_TEXT)
}

export async function fetchPurchasedToolIds(client: SupabaseClient, userId: string): Promise<Array<{ tool_id: string | null }>> {
  return rows(await client.from('purchases').select('tool_id').eq('buyer_id', userId).eq('active', true))
}

export async function fetchOwnToolIds(client: SupabaseClient, userId: string): Promise<Array<{ id: string | null }>> {
  return rows(await client.from('tools').select('id').eq('creator_id', userId).eq('status', 'approved'))
}

export async function fetchPurchaseOf(client: SupabaseClient, userId: string, toolId: string): Promise<{ id: string } | null> {
  return rows(await client.from('purchases').select('id').eq('buyer_id', userId).eq('tool_id', toolId).eq('active', true).maybeSingle())
}

export async function fetchOwnToolOf(client: SupabaseClient, userId: string, toolId: string): Promise<{ id: string; status: string } | null> {
  return rows(await client.from('tools').select('id, status').eq('id', toolId).eq('creator_id', userId).eq('status', 'approved').maybeSingle())
}

export async function fetchWishlistIds(client: SupabaseClient, userId: string): Promise<Array<{ tool_id: string }>> {
  return listOf('wishlists', 'tool_id', await client.from('wishlists').select('tool_id').eq('user_id', userId))
}

export async function fetchToolsByIds(client: SupabaseClient, ids: readonly string[]): Promise<ToolSummary[]> {
  return listOf('tools', TOOL_CARD_COLUMNS, await client.from('tools').select(TOOL_CARD_COLUMNS).in('id', [...ids]).eq('status', 'approved'))
}
