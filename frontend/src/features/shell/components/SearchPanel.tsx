import { useDeferredValue, useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react'
import { Icon, KeyHint, RAISED_SURFACE, cx, type IconName, SectionLabel } from '../../../components'
import { navigate, PanelStore, type PanelId } from '../stores/navigation'
import { filterByAge, useAgeLimit } from '../stores/parentalLock'

/** A tool as the search lists show it. */
export interface SearchTool {
  id: string
  slug: string
  title: string
  age_rating?: number | null
  /** The store hint (the price text). */
  hint?: string
  /** The tool's icon image, drawn by the catalogue that knows its pictures. */
  picture?: ReactNode
}

export const SEARCH_ACTIONS: ReadonlyArray<{ label: string; icon: IconName; panel: PanelId }> = [
  { label: 'Open settings', icon: 'gear', panel: 'settings' },
  { label: 'Show downloads', icon: 'download', panel: 'downloads' },
  { label: 'Open cart', icon: 'cart', panel: 'cart' },
]

export interface SearchEntry {
  group: 'Your library' | 'Store' | 'Actions'
  key: string
  label: string
  hint: string
  icon?: IconName
  picture?: ReactNode
  choose(): void
}

/** The result list for a query, in display order; the sources are already filtered by the age limit. */
export function searchEntries(query: string, library: readonly SearchTool[], results: readonly SearchTool[]): SearchEntry[] {
  const q = query.trim().toLowerCase()
  const out: SearchEntry[] = []
  for (const t of library.filter((t) => t.title.toLowerCase().includes(q)).slice(0, 4)) {
    out.push({ group: 'Your library', key: `lib:${t.id}`, label: t.title, hint: 'Library', picture: t.picture, choose: () => navigate({ id: 'library', slug: t.slug }) })
  }
  if (q) {
    const owned = new Set(library.map((t) => t.id))
    for (const t of results.filter((t) => !owned.has(t.id)).slice(0, 5)) {
      out.push({ group: 'Store', key: `store:${t.id}`, label: t.title, hint: t.hint ?? '', picture: t.picture, choose: () => navigate({ id: 'detail', slug: t.slug, from: 'store' }) })
    }
  }
  for (const a of SEARCH_ACTIONS.filter((a) => a.label.toLowerCase().includes(q))) {
    out.push({ group: 'Actions', key: `action:${a.panel}`, label: a.label, hint: '', icon: a.icon, choose: () => PanelStore.getState().show(a.panel) })
  }
  return out
}

/** Moves the selection by `delta`, wrapping at both ends. */
export function moveSelection(selected: number, delta: number, count: number): number {
  if (count === 0) return 0
  return (((selected + delta) % count) + count) % count
}

export interface SearchPanelProps {
  library?: readonly SearchTool[]
  /** Catalogue results for a trimmed query. */
  useResults?: (query: string) => readonly SearchTool[]
}

const noResults = () => [] as const

export function SearchPanel({ library = [], useResults = noResults }: SearchPanelProps) {
  const [query, setQuery] = useState('')
  const [selected, setSelected] = useState(0)
  const deferred = useDeferredValue(query.trim())
  const limit = useAgeLimit()
  const results = filterByAge(useResults(deferred), limit)
  const input = useRef<HTMLInputElement>(null)
  useEffect(() => input.current?.focus(), [])

  const entries = searchEntries(query, filterByAge(library, limit), results)
  const shown = Math.min(Math.max(selected, 0), Math.max(entries.length - 1, 0))

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Escape') {
      PanelStore.getState().close()
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault()
      if (entries.length > 0) setSelected(moveSelection(shown, e.key === 'ArrowDown' ? 1 : -1, entries.length))
    } else if (e.key === 'Enter') {
      e.preventDefault()
      entries[shown]?.choose()
    }
  }

  return (
    <div role="dialog" aria-label="Search" className={cx(RAISED_SURFACE, 'fixed top-[84px] left-1/2 z-50 w-[600px] max-w-[calc(100vw-40px)] -translate-x-1/2 overflow-hidden rounded-xl border border-border')}>
      <div className="flex items-center gap-3 border-b border-border px-4 py-3">
        <Icon name="search" className="text-muted" />
        <input
          ref={input}
          type="search"
          role="combobox"
          aria-label="Search"
          aria-expanded="true"
          aria-controls="search-results"
          aria-autocomplete="list"
          aria-activedescendant={entries[shown] ? `search-entry-${shown}` : undefined}
          placeholder="Search apps, games, your library and actions"
          value={query}
          onChange={(e) => {
            setQuery(e.target.value)
            setSelected(0)
          }}
          onKeyDown={onKey}
          className="min-w-0 flex-1 bg-transparent text-text outline-none placeholder:text-muted"
        />
        <KeyHint>Esc</KeyHint>
      </div>
      <div id="search-results" role="listbox" aria-label="Results" className="tanvo-scroll max-h-[380px] overflow-y-auto pb-2">
        {entries.length === 0 ? (
          <p className="px-4 py-6 text-center text-sm text-text-soft">No results for "{query}"</p>
        ) : (
          entries.map((entry, i) => (
            <div key={entry.key} role="presentation">
              {(i === 0 || entries[i - 1]!.group !== entry.group) && <SectionLabel>{entry.group}</SectionLabel>}
              <div
                id={`search-entry-${i}`}
                role="option"
                aria-selected={i === shown}
                onMouseEnter={() => setSelected(i)}
                onClick={() => entry.choose()}
                className={cx('mx-2 flex cursor-pointer items-center gap-3 rounded-lg px-3 py-2', i === shown && 'bg-surface')}
              >
                {entry.icon && <Icon name={entry.icon} className="text-text-soft" />}
                {entry.picture && <span className="relative size-8 shrink-0 overflow-hidden rounded-md bg-surface">{entry.picture}</span>}
                <span className="min-w-0 flex-1 truncate text-text">{entry.label}</span>
                {entry.hint && <span className="text-xs text-muted">{entry.hint}</span>}
              </div>
            </div>
          ))
        )}
      </div>
    </div>
  )
}
