import { useEffect } from 'react'
import { cx } from '../../../../components'
import { useCategoryCountsLoad } from '../../api/hooks'
import { navigate, useRoute } from '../../../shell/stores'
import { currentStoreTab, STORE_TAB_LABELS, STORE_TAB_ROUTES, storeTabs } from '../storefront'

// The catalogue's size as last counted in this page life: the bar is built anew on every return to the store area,
// and a count that fails then (offline) keeps the tabs the user saw instead of the small catalogue's set.
let lastTotal: number | undefined

/** The bar under the header in the store area: store page, discover and blog. */
export function StoreNav() {
  const counts = useCategoryCountsLoad()
  const route = useRoute()
  const counted = counts.data?.total
  useEffect(() => {
    if (counted !== undefined) lastTotal = counted
  }, [counted])
  // No tabs until the catalogue answered (the small catalogue's set would flash and then change), nor when it
  // cannot be counted and never was.
  const total = counted ?? (counts.loading ? undefined : lastTotal)
  const tabs = total === undefined ? [] : storeTabs(total)
  const current = currentStoreTab(route, tabs)
  return (
    <nav aria-label="Store" className="flex h-11 shrink-0 gap-6 border-b border-border px-7">
      {tabs.map((tab) => (
        <button
          key={tab}
          type="button"
          aria-current={tab === current ? 'page' : undefined}
          onClick={() => navigate(STORE_TAB_ROUTES[tab])}
          className={cx(
            'h-full border-b-2 text-[13.5px] font-medium transition-colors duration-75',
            tab === current ? 'border-accent text-text' : 'border-transparent text-text-soft hover:text-text',
          )}
        >
          {STORE_TAB_LABELS[tab]}
        </button>
      ))}
    </nav>
  )
}
