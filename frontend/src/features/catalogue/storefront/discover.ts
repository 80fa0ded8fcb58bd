// The discover page's state: the category choice, the sort, and what follows from them (filtered mode, chips,
// the search's categories and heading).
import { CATEGORY_IDS, CATEGORY_LABELS } from '../categories'
import { SORT_OPTIONS } from '../api/queries'

/** None (null), "all", or the chosen labels in the order chosen (never empty). */
export type CategoryChoice = null | 'all' | readonly string[]

export const DEFAULT_SORT = 'popular'

const labelOf = (id: string): string | null => {
  const i = (CATEGORY_IDS as readonly string[]).indexOf(id)
  return i >= 0 ? CATEGORY_LABELS[i]! : null
}
const idOf = (label: string): string | null => {
  const i = (CATEGORY_LABELS as readonly string[]).indexOf(label)
  return i >= 0 ? CATEGORY_IDS[i]! : null
}

/** The choice the page opens with for the route's category id. */
export function initialCategoryPick(category: string | null | undefined): CategoryChoice {
  if (!category) return null
  if (category === 'all') return 'all'
  const label = labelOf(category)
  return label ? [label] : null
}

/** "all" toggles "all"; a label is added to or removed from the list (replacing "all"); empty becomes none. */
export function toggleCategoryPick(choice: CategoryChoice, value: string): CategoryChoice {
  if (value === 'all') return choice === 'all' ? null : 'all'
  const list = Array.isArray(choice) ? [...choice] : []
  const at = list.indexOf(value)
  if (at >= 0) list.splice(at, 1)
  else list.push(value)
  return list.length === 0 ? null : list
}

export function isFilteredMode(query: string, choice: CategoryChoice): boolean {
  return query.trim() !== '' || choice !== null
}

export const sortLabel = (sort: string) => SORT_OPTIONS.find((o) => o.value === sort)?.label ?? sort

/** What the filter button reports: the category choice, then a sort other than "popular". */
export function chosenChips(choice: CategoryChoice, sort: string): string[] {
  const chips = choice === 'all' ? ['All'] : Array.isArray(choice) ? [...choice] : []
  if (sort !== DEFAULT_SORT) chips.push(sortLabel(sort))
  return chips
}

export interface DiscoverFilters {
  choice: CategoryChoice
  sort: string
}

/** A sort change from the rows view also chooses "all", so it opens the sorted list of every tool. */
export function changeSort(state: DiscoverFilters & { query: string }, sort: string): DiscoverFilters {
  return { sort, choice: isFilteredMode(state.query, state.choice) ? state.choice : 'all' }
}

/** The category ids the search asks for: those of a list, none for "all" and none. */
export function choiceCategoryIds(choice: CategoryChoice): string[] {
  return Array.isArray(choice) ? choice.map((l) => idOf(l)).filter((id): id is string => id !== null) : []
}

export function resultsHeading(query: string, choice: CategoryChoice): string {
  const scope = Array.isArray(choice) ? choice.join(', ') : 'All tools'
  const q = query.trim()
  return q ? `Results for "${q}" in ${scope}` : scope
}

export function filterButtonLabel(chips: readonly string[]): string {
  return chips.length === 0 ? 'Filter and sort' : `Filter and sort: ${chips.join(', ')}`
}

export const countSuffix = (n: number | undefined) => (n === undefined ? '' : ` · ${n}`)

export function emptyResultsHint(query: string): string {
  const q = query.trim()
  return q ? `Nothing found for "${q}".` : 'No tools in this category yet.'
}

/** "#1", "#2", … */
export const rankText = (rank: number) => `#${rank}`
export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`
