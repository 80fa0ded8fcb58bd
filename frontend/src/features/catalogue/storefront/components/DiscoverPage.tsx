import { Fragment, useMemo, useState } from 'react'
import { Button, ErrorText, EmptyState } from '../../../../components'
import { useCategoryCountsLoad, useToolSearch } from '../../api/hooks'
import { SORT_OPTIONS } from '../../api/queries'
import { ToolTile } from '../../components/Cards'
import { LoadFailure, LoadingState } from '../../components/LoadStates'
import { CATEGORY_IDS, CATEGORY_LABELS } from '../../categories'
import { priceText } from '../../pricing'
import { useRoute } from '../../../shell/stores'
import {
  changeSort,
  choiceCategoryIds,
  chosenChips,
  countSuffix,
  DEFAULT_SORT,
  emptyResultsHint,
  initialCategoryPick,
  isFilteredMode,
  resultsHeading,
  toggleCategoryPick,
  type CategoryChoice,
} from '../discover'
import { FilterMenu, SearchField, type FilterSection } from './DiscoverControls'
import { FeaturedRow, LatestRow, LeaderboardRow, TrendingRow } from './DiscoverRows'

export interface SearchResultsProps {
  /** Loads the results again after a failure (the page remounts this section). */
  onRetry?: () => void
  q: string
  choice: CategoryChoice
  sort: string
  onClear?: () => void
}

export function SearchResults({ q, choice, sort, onClear, onRetry }: SearchResultsProps) {
  const categories = useMemo(() => choiceCategoryIds(choice), [choice])
  const search = useToolSearch({ q: q.trim(), categories, sort })
  return (
    <section aria-label="Results">
      <div className="mb-4 flex items-baseline justify-between gap-3">
        <h2 className="text-[18px] font-semibold text-text">{resultsHeading(q, choice)}</h2>
        {onClear && (
          <button type="button" onClick={onClear} className="text-sm text-text-soft hover:text-text">
            Clear filters
          </button>
        )}
      </div>
      {search.error && !(search.items.length === 0 && onRetry) && <ErrorText className="mb-3">{search.error}</ErrorText>}
      {search.items.length > 0 ? (
        <div className="grid gap-3" style={{ gridTemplateColumns: 'repeat(auto-fill, minmax(220px, 1fr))' }}>
          {search.items.map((t) => (
            <ToolTile key={t.id} slug={t.slug} title={t.title} tool={t} from="discover" badge={priceText(t)} />
          ))}
        </div>
      ) : search.error && onRetry ? (
        <LoadFailure onRetry={onRetry} />
      ) : search.loading ? (
        <LoadingState label="Loading results…" hero={false} />
      ) : (
        <EmptyState title="Nothing here yet" hint={emptyResultsHint(q)} />
      )}
      {search.hasMore && (
        <div className="mt-6 flex justify-center">
          <Button variant="ghost" loading={search.loading} onClick={search.loadMore}>
            Show more
          </Button>
        </div>
      )}
    </section>
  )
}

/** The discover page (route "discover"): rows until the user searches, chooses a category or sorts. */
export function DiscoverPage() {
  const route = useRoute()
  // Read once: a later change of the route's category does not change the choice.
  const [choice, setChoice] = useState<CategoryChoice>(() => initialCategoryPick(route.category))
  const [query, setQuery] = useState('')
  const [sort, setSort] = useState<string>(DEFAULT_SORT)
  const countsLoad = useCategoryCountsLoad()
  const counts = countsLoad.data
  // Bumped by "Try again": the results or rows below load anew.
  const [attempt, setAttempt] = useState(0)
  const retry = () => {
    countsLoad.reload()
    setAttempt((n) => n + 1)
  }

  const filtered = isFilteredMode(query, choice)
  const chips = chosenChips(choice, sort)
  const sections: FilterSection[] = [
    {
      id: 'category',
      title: 'Category',
      multi: true,
      values: choice === 'all' ? ['all'] : Array.isArray(choice) ? choice : [],
      options: [
        { value: 'all', label: `All${countSuffix(counts?.total)}` },
        ...CATEGORY_LABELS.map((label, i) => ({ value: label, label: `${label}${countSuffix(counts ? (counts.byCategory.get(CATEGORY_IDS[i]!) ?? 0) : undefined)}` })),
      ],
      onChange: (value) => setChoice((c) => toggleCategoryPick(c, value)),
    },
    {
      id: 'sort',
      title: 'Sort by',
      multi: false,
      values: [sort],
      options: SORT_OPTIONS,
      onChange: (value) => {
        const next = changeSort({ query, choice, sort }, value)
        setSort(next.sort)
        setChoice(next.choice)
      },
    },
  ]

  return (
    <div className="px-8 pt-8 pb-6">
      <div className="mb-5 flex items-center justify-between gap-4">
        <h1 className="text-2xl font-semibold text-text">Discover</h1>
        <div className="flex items-center gap-2">
          <SearchField value={query} onChange={setQuery} placeholder="Search tools…" className="w-64 min-w-40 shrink" />
          <FilterMenu sections={sections} chosen={chips} />
        </div>
      </div>
      {filtered ? (
        <SearchResults
          key={attempt}
          onRetry={retry}
          q={query}
          choice={choice}
          sort={sort}
          onClear={
            chips.length > 0
              ? () => {
                  setChoice(null)
                  setSort(DEFAULT_SORT)
                }
              : undefined
          }
        />
      ) : countsLoad.error !== null && counts === undefined ? (
        // The rows read the same tables: when the counts got no answer, they got none either.
        <LoadFailure onRetry={retry} />
      ) : countsLoad.loading ? (
        <LoadingState label="Loading…" hero={false} rows={3} />
      ) : (
        <Fragment key={attempt}>
          <TrendingRow />
          <FeaturedRow />
          <LeaderboardRow />
          <LatestRow />
        </Fragment>
      )}
    </div>
  )
}
