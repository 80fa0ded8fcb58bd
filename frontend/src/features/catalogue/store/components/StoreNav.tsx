import { cx } from '../../../../components'
import { useCategoryCountsLoad } from '../../api/hooks'
import { navigate, useRoute } from '../../../shell/stores'
import { currentStoreTab, STORE_TAB_LABELS, STORE_TAB_ROUTES, storeTabs } from '../store'

/** The bar under the header in the store area: store page, discover and blog. */
export function StoreNav() {
  const counts = useCategoryCountsLoad()
  const route = useRoute()
  // No tabs until the catalogue answered: the small catalogue's set would flash and then change.
  const tabs = counts.loading ? [] : storeTabs(counts.data?.total ?? 0)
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
