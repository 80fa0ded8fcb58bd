import type { ReactNode } from 'react'
import { cx } from '../../../../components'
import { useFeaturedTools, useLatestTools, useLeaderboards, useTrendingTools } from '../../api/hooks'
import type { DeveloperRank, ToolSummary } from '../../api/types'
import { ToolTile } from '../../components/Cards'
import { PriceTag } from '../../components/PriceTag'
import { ToolImage } from '../../components/ToolImage'
import { navigate } from '../../../shell/stores'
import { plural, rankText } from '../discover'

export function RowHeader({ title, hint }: { title: string; hint?: string }) {
  return (
    <div className="mb-3 flex items-baseline justify-between gap-3">
      <h2 className="text-[18px] font-semibold text-text">{title}</h2>
      {hint && <span className="text-xs text-text-soft">{hint}</span>}
    </div>
  )
}

const RANK_LOOK: Record<number, string> = {
  1: 'text-[16px] font-semibold text-accent-text',
  2: 'text-[14px] font-semibold text-text',
  3: 'text-[14px] font-semibold text-text-soft',
}

export function RankBadge({ rank }: { rank: number }) {
  return <span className={RANK_LOOK[rank] ?? 'text-[12px] font-medium text-text-soft'}>{rankText(rank)}</span>
}

function Row({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title} className="mb-8">
      {children}
    </section>
  )
}

export function ToolGrid({ tools, min, badge }: { tools: readonly ToolSummary[]; min: number; badge?: string }) {
  return (
    <div className="grid gap-3" style={{ gridTemplateColumns: `repeat(auto-fill, minmax(${min}px, 1fr))` }}>
      {tools.map((t) => (
        <ToolTile key={t.id} slug={t.slug} title={t.title} tool={t} from="discover" badge={badge} />
      ))}
    </div>
  )
}

export function TrendingRow() {
  const { data } = useTrendingTools(10)
  if (!data || data.length === 0) return null
  return (
    <Row title="Trending">
      <RowHeader title="Trending" hint="Top sellers this week" />
      <ToolGrid tools={data} min={200} />
    </Row>
  )
}

export function FeaturedRow() {
  const { data } = useFeaturedTools()
  if (!data || data.length === 0) return null
  return (
    <Row title="Featured">
      <RowHeader title="Featured" />
      <ToolGrid tools={data.slice(0, 4)} min={220} badge="★" />
    </Row>
  )
}

const ROW = 'flex w-full items-center gap-3 border-t border-border py-2 text-left'

export function RankedToolRow({ tool, rank }: { tool: ToolSummary; rank: number }) {
  return (
    <button type="button" onClick={() => navigate({ id: 'detail', slug: tool.slug, from: 'discover' })} className={cx(ROW, 'group')}>
      <span className="w-7 shrink-0 text-center">
        <RankBadge rank={rank} />
      </span>
      <span className="relative size-9 shrink-0 overflow-hidden rounded-md bg-bg">
        <ToolImage tool={tool} title={tool.title} variant="icon" letterClassName="text-[12px]" />
      </span>
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="truncate text-sm font-medium text-text transition-colors duration-75 group-hover:text-primary">{tool.title}</span>
        {tool.users?.username && <span className="text-xs text-text-soft">{tool.users.username}</span>}
      </span>
      <PriceTag tool={tool} className="text-xs text-text-soft" />
    </button>
  )
}

export function DeveloperRow({ developer, rank }: { developer: DeveloperRank; rank: number }) {
  return (
    <div className={ROW}>
      <span className="w-7 shrink-0 text-center">
        <RankBadge rank={rank} />
      </span>
      <span className="grid size-9 shrink-0 place-items-center overflow-hidden rounded-full bg-bg">
        {developer.avatar_url ? (
          <img src={developer.avatar_url} alt={developer.username} className="size-full object-cover" />
        ) : (
          <span className="text-xs font-semibold text-accent-text">{developer.username.charAt(0).toUpperCase()}</span>
        )}
      </span>
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="truncate text-sm font-medium text-text">{developer.username}</span>
        <span className="text-xs text-text-soft">{plural(developer.tool_count, 'Tool')}</span>
      </span>
      <span className="text-xs text-text-soft">{plural(developer.total_sales, 'Sale')}</span>
    </div>
  )
}

function Board({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div role="group" aria-label={title}>
      <h3 className="mb-2 text-sm font-semibold text-text">{title}</h3>
      {children}
    </div>
  )
}

export function LeaderboardRow() {
  const { data } = useLeaderboards()
  if (!data) return null
  const { topSales, topRated, topDevelopers } = data
  if (topSales.length === 0 && topRated.length === 0 && topDevelopers.length === 0) return null
  return (
    <Row title="Leaderboard">
      <RowHeader title="Leaderboard" />
      <div className="grid gap-x-8 gap-y-6" style={{ gridTemplateColumns: 'repeat(auto-fit, minmax(280px, 1fr))' }}>
        {topSales.length > 0 && (
          <Board title="Top by Sales">
            {topSales.map((t, i) => (
              <RankedToolRow key={t.id} tool={t} rank={i + 1} />
            ))}
          </Board>
        )}
        {topRated.length > 0 && (
          <Board title="Top by Rating">
            {topRated.map((t, i) => (
              <RankedToolRow key={t.id} tool={t} rank={i + 1} />
            ))}
          </Board>
        )}
        {topDevelopers.length > 0 && (
          <Board title="Top Developers">
            {topDevelopers.map((d, i) => (
              <DeveloperRow key={d.username} developer={d} rank={i + 1} />
            ))}
          </Board>
        )}
      </div>
    </Row>
  )
}

export function LatestRow() {
  const { data } = useLatestTools(12)
  if (!data || data.length === 0) return null
  return (
    <Row title="Latest">
      <RowHeader title="Latest" hint="New on Tanvo" />
      <ToolGrid tools={data} min={200} />
    </Row>
  )
}
