// What the library page lists and selects, from the library, the install records, the tab, the search and the route.
import type { LibraryEntry } from '../../catalogue'
import type { InstallManifest } from '../types'
import { hasUpdate } from '../version'

export type LibraryTab = 'all' | 'installed' | 'updates'

export const LIBRARY_TABS: ReadonlyArray<{ id: LibraryTab; label: string }> = [
  { id: 'all', label: 'All' },
  { id: 'installed', label: 'Installed' },
  { id: 'updates', label: 'Updates' },
]

export interface LibraryView {
  /** Entries with a tool record, in the library's order. */
  items: LibraryEntry[]
  installed: LibraryEntry[]
  notInstalled: LibraryEntry[]
  selected: LibraryEntry | null
}

/** The update rule: only an installed tool whose catalogue version is newer has an update. */
export function entryHasUpdate(entry: LibraryEntry, manifests: ReadonlyMap<string, InstallManifest>): boolean {
  const manifest = manifests.get(entry.tools.id)
  return manifest !== undefined && hasUpdate(entry.tools.version, manifest.version)
}

export function libraryView(
  library: readonly LibraryEntry[],
  manifests: ReadonlyMap<string, InstallManifest>,
  tab: LibraryTab,
  search: string,
  slug: string | undefined,
): LibraryView {
  const items = library.filter((e) => Boolean(e.tools))
  const needle = search.trim().toLowerCase()
  const shown = items.filter((e) => {
    if (needle && !e.tools.title.toLowerCase().includes(needle)) return false
    if (tab === 'installed') return manifests.has(e.tools.id)
    if (tab === 'updates') return entryHasUpdate(e, manifests)
    return true
  })
  const installed = shown.filter((e) => manifests.has(e.tools.id))
  const notInstalled = shown.filter((e) => !manifests.has(e.tools.id))
  // The route's tool wins; else the first row listed; else the first item, so the panel stands while filters hide every row.
  const selected = items.find((e) => slug !== undefined && e.tools.slug === slug) ?? installed[0] ?? notInstalled[0] ?? items[0] ?? null
  return { items, installed, notInstalled, selected }
}

const DAY_MS = 86_400_000
const DATE = new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short', year: 'numeric' })

/** The "Last opened" value of a launch time in milliseconds. */
export function lastOpenedText(ms: number | null | undefined, now: number = Date.now()): string {
  if (!ms) return 'Never'
  const days = Math.floor((now - ms) / DAY_MS)
  if (days <= 0) return 'Today'
  if (days === 1) return 'Yesterday'
  if (days < 7) return `${days} days ago`
  return DATE.format(new Date(ms))
}

/** Why the list shows no row although the library has tools: the search or the tab leaves none. */
export function emptyListText(tab: LibraryTab, search: string): string {
  const q = search.trim()
  if (q) return `Nothing in your library matches "${q}".`
  if (tab === 'updates') return 'Every installed tool is up to date.'
  if (tab === 'installed') return 'None of your tools is installed yet.'
  return 'Nothing found'
}

/** "1 item", "2 items". */
export function itemCountText(count: number): string {
  return `${count} ${count === 1 ? 'item' : 'items'}`
}
