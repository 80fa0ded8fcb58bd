import { useEffect, useState } from 'react'
import { cx } from '../../../../components'
import type { ToolSummary } from '../../api/types'
import { HoverClip, useHoverClip } from '../../components/HoverClip'
import { PriceTag } from '../../components/PriceTag'
import { ToolImage } from '../../components/ToolImage'
import { categoryLabel } from '../../categories'
import { useEffectsReduced, navigate } from '../../../shell/stores'
import { HERO_ROTATE_MS, heroTool, nextHeroIndex } from '../storefront'

// One tool's main area: keyed by the tool, so its hover clip never carries over to the next tool.
function HeroMain({ tool }: { tool: ToolSummary }) {
  const clip = useHoverClip(tool)
  const category = categoryLabel(tool.categories?.[0])
  return (
    <button
      type="button"
      onClick={() => navigate({ id: 'detail', slug: tool.slug, from: 'store' })}
      onPointerEnter={clip.onPointerEnter}
      onPointerLeave={clip.onPointerLeave}
      className="relative h-full min-w-0 flex-1 overflow-hidden rounded-2xl bg-surface text-left"
    >
      <ToolImage tool={tool} title={tool.title} logoStyle="tile" />
      <HoverClip url={clip.url} />
      <span
        aria-hidden="true"
        className="pointer-events-none absolute inset-0"
        style={{
          background:
            'linear-gradient(to right, color-mix(in srgb, var(--color-bg) 92%, transparent) 0%, color-mix(in srgb, var(--color-bg) 55%, transparent) 42%, transparent 70%)',
        }}
      />
      <span className="absolute bottom-6 left-7 flex max-w-[380px] flex-col gap-2.5">
        <span className="text-xs font-medium text-accent-text">{category ? `Featured · ${category}` : 'Featured'}</span>
        <span className="text-[34px] leading-none font-semibold tracking-[-0.025em] text-text">{tool.title}</span>
        {tool.description && <span className="line-clamp-2 text-[15px] text-text-soft">{tool.description}</span>}
        <span className="mt-1 flex items-center gap-3">
          <span className="rounded-[10px] bg-primary-fill px-4 py-2 text-sm font-semibold text-text">View in store</span>
          <PriceTag tool={tool} className="text-sm text-text" />
        </span>
      </span>
    </button>
  )
}

/** The featured hero: rotates every 7 s unless effects are reduced or the pointer is over it. */
export function HeroCarousel({ tools }: { tools: readonly ToolSummary[] }) {
  const [index, setIndex] = useState(0)
  const [hovered, setHovered] = useState(false)
  const reduced = useEffectsReduced()
  const count = tools.length

  useEffect(() => {
    if (reduced || hovered || count < 2) return
    const timer = setInterval(() => setIndex((i) => nextHeroIndex(i, count)), HERO_ROTATE_MS)
    return () => clearInterval(timer)
  }, [reduced, hovered, count])

  const current = heroTool(tools, index)
  if (!current) return null
  return (
    <section aria-label="Featured" className="flex h-[340px] gap-3.5" onPointerEnter={() => setHovered(true)} onPointerLeave={() => setHovered(false)}>
      <HeroMain key={current.id} tool={current} />
      <div className="hidden w-[250px] shrink-0 flex-col gap-1.5 lg:flex">
        {tools.map((tool) => {
          const isCurrent = tool === current
          return (
            <button
              key={tool.id}
              type="button"
              aria-current={isCurrent ? 'true' : undefined}
              onClick={() => setIndex(tools.indexOf(tool))}
              className={cx('flex min-h-0 flex-1 items-center gap-3 rounded-xl px-2 text-left transition-opacity duration-75', isCurrent ? 'opacity-100' : 'opacity-60 hover:opacity-100')}
            >
              <span className="relative size-11 shrink-0 overflow-hidden rounded-[10px] bg-bg">
                <ToolImage tool={tool} title={tool.title} variant="icon" letterClassName="text-[12px]" />
              </span>
              <span className="flex min-w-0 flex-col">
                <span className="truncate text-[13.5px] font-semibold text-text">{tool.title}</span>
                <span className="truncate text-xs text-muted">{categoryLabel(tool.categories?.[0])}</span>
              </span>
            </button>
          )
        })}
      </div>
    </section>
  )
}
