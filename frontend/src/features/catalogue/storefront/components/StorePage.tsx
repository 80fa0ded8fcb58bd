import type { ReactNode } from 'react'
import { useCategoryCountsLoad, useFeaturedTools, useLatestTools, useTrendingTools, useWishlist } from '../../api/hooks'
import type { ToolSummary } from '../../api/types'
import { ShowcaseCard, ToolTile } from '../../components/Cards'
import { LoadFailure, LoadingState } from '../../components/LoadStates'
import { categoryLabel } from '../../categories'
import { usePostList, ArticleCard, postKind } from '../../../content'
import { navigate } from '../../../shell/stores'
import { BLOG_RAIL_POSTS, HERO_TOOLS, isSmallCatalogue, LATEST_COUNT, storeSections, TILE_GRID_MAX, toolCount } from '../storefront'
import { HeroCarousel } from './HeroCarousel'

export function StoreSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title} className="mt-8">
      <h2 className="mb-3 text-[17px] font-semibold tracking-[-0.01em] text-text">{title}</h2>
      {children}
    </section>
  )
}

export function TileGrid({ tools }: { tools: readonly ToolSummary[] }) {
  return (
    <div className="grid gap-3.5" style={{ gridTemplateColumns: 'repeat(auto-fill, minmax(200px, 1fr))' }}>
      {tools.slice(0, TILE_GRID_MAX).map((t) => (
        <ToolTile key={t.id} slug={t.slug} title={t.title} tool={t} from="store" />
      ))}
    </div>
  )
}

export function AllToolsLayout({ tools, total }: { tools: readonly ToolSummary[]; total: number }) {
  return (
    <>
      <header className="mb-[22px]">
        <p className="text-sm font-medium text-accent-text">Tanvo Store</p>
        <h1 className="mt-1.5 text-[26px] font-semibold tracking-[-0.02em] text-text">Every tool on Tanvo</h1>
        <p className="mt-1.5 text-[14.5px] text-text-soft">{toolCount(total)}, each one reviewed before release. New tools show up here as soon as they pass.</p>
      </header>
      <div className="grid grid-cols-2 gap-[18px] lg:grid-cols-3">
        {tools.map((t) => (
          <ShowcaseCard key={t.id} tool={t} />
        ))}
      </div>
    </>
  )
}

export function CategoryGrid({ byCategory }: { byCategory: ReadonlyMap<string, number> }) {
  const entries = [...byCategory].filter(([, n]) => n > 0)
  if (entries.length === 0) return null
  return (
    <StoreSection title="Browse by category">
      <div className="grid grid-cols-3 gap-2.5 lg:grid-cols-6">
        {entries.map(([id, n]) => (
          <button key={id} type="button" onClick={() => navigate({ id: 'discover', category: id })} className="group flex flex-col border-t border-border py-3 text-left">
            <span className="text-[13.5px] font-semibold text-text transition-colors duration-75 group-hover:text-primary">{categoryLabel(id)}</span>
            <span className="text-xs text-muted">{toolCount(n)}</span>
          </button>
        ))}
      </div>
    </StoreSection>
  )
}

export function FeaturedLayout({ latest, byCategory }: { latest: readonly ToolSummary[]; byCategory: ReadonlyMap<string, number> }) {
  const trendingTools = useTrendingTools(10)
  const featured = useFeaturedTools()
  const trending = (trendingTools.data ?? []).filter((t) => t.purchase_count > 0)
  const featuredTools = featured.data ?? []
  const sections = storeSections({ featured: featuredTools.length, trending: trending.length, latest: latest.length })
  return (
    <>
      {/* The hero's place is kept while its list loads, so that it does not push the page down when it comes. */}
      {featured.loading && <div aria-hidden="true" className="h-[340px] animate-pulse rounded-2xl bg-surface" />}
      {sections.map((id) => {
        switch (id) {
          case 'hero':
            return <HeroCarousel key={id} tools={featuredTools.slice(0, HERO_TOOLS)} />
          case 'trending':
            return (
              <StoreSection key={id} title="Trending this week">
                <TileGrid tools={trending} />
              </StoreSection>
            )
          case 'categories':
            return <CategoryGrid key={id} byCategory={byCategory} />
          case 'latest':
            return (
              <StoreSection key={id} title="New on Tanvo">
                <TileGrid tools={latest} />
              </StoreSection>
            )
        }
      })}
    </>
  )
}

const NO_CATEGORIES: ReadonlyMap<string, number> = new Map()

/** The store page (route "store"): the layout follows the size of the visible catalogue. */
export function StorePage() {
  const countsLoad = useCategoryCountsLoad()
  const latest = useLatestTools(LATEST_COUNT)
  const posts = usePostList()
  const wishlist = useWishlist()
  const counts = countsLoad.data
  const total = counts?.total ?? 0
  const tools = latest.data ?? []
  const articles = (posts.data ?? []).filter((p) => postKind(p) === 'article').slice(0, BLOG_RAIL_POSTS)
  const wished = wishlist.data ?? []
  // The layout and its count wait for the catalogue's answer: before it, "0 tools" would be a claim, not a fact.
  const failed = (countsLoad.error !== null && counts === undefined) || (latest.error !== null && latest.data === undefined)
  if (failed) {
    const retry = () => {
      countsLoad.reload()
      latest.reload()
      wishlist.reload()
    }
    return (
      <div className="mx-auto flex w-full max-w-[1240px] flex-col px-7 pt-7 pb-12">
        <LoadFailure onRetry={retry} />
      </div>
    )
  }
  if (countsLoad.loading || latest.loading) {
    return (
      <div className="mx-auto w-full max-w-[1240px] px-7 pt-7 pb-12">
        <LoadingState label="Loading the store…" />
      </div>
    )
  }
  return (
    <div className="mx-auto w-full max-w-[1240px] px-7 pt-7 pb-12">
      {isSmallCatalogue(total) ? <AllToolsLayout tools={tools} total={total} /> : <FeaturedLayout latest={tools} byCategory={counts?.byCategory ?? NO_CATEGORIES} />}
      {wished.length > 0 && (
        <StoreSection title="Your wishlist">
          <TileGrid tools={wished} />
        </StoreSection>
      )}
      {articles.length > 0 && (
        <StoreSection title="From the blog">
          <div className="grid grid-cols-1 gap-3.5 sm:grid-cols-3">
            {articles.map((p) => (
              <ArticleCard key={p.id} post={p} />
            ))}
          </div>
        </StoreSection>
      )}
    </div>
  )
}
