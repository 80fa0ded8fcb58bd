import { TILE_HOVER_EFFECT } from '../../../components'
import { InstallsStore } from '../../library/stores'
import { navigate, type Route } from '../../shell/stores'
import { isOwnedCached } from '../api/ownedIds'
import type { PictureFields, PriceFields } from '../api/types'
import { categoryLabel } from '../categories'
import { HoverClip, useHoverClip } from './HoverClip'
import { PlatformList } from './Platforms'
import { PriceTag } from './PriceTag'
import { ToolImage } from './ToolImage'

/** The 16 : 9 picture box with the hover effect and the clip over it, and the clip's pointer handlers. */
function usePictureBox(tool: PictureFields, title: string) {
  const clip = useHoverClip(tool)
  const box = (
    <div className="relative aspect-video overflow-hidden rounded-2xl bg-surface">
      <ToolImage tool={tool} title={title} logoStyle="tile" className={TILE_HOVER_EFFECT} />
      <HoverClip url={clip.url} />
    </div>
  )
  return { clip, box }
}

export interface ToolTileProps {
  slug: string
  title: string
  tool: PictureFields
  badge?: string
  from: NonNullable<Route['from']>
}

export function ToolTile({ slug, title, tool, badge, from }: ToolTileProps) {
  const { clip, box } = usePictureBox(tool, title)
  return (
    <button
      type="button"
      onClick={() => navigate({ id: 'detail', slug, from })}
      onPointerEnter={clip.onPointerEnter}
      onPointerLeave={clip.onPointerLeave}
      className="group flex w-full flex-col gap-2 text-left"
    >
      {box}
      <span className="flex w-full items-baseline gap-2">
        <span className="min-w-0 flex-1 truncate text-sm text-text">{title}</span>
        {badge && <span className="text-xs font-semibold text-accent-text">{badge}</span>}
      </span>
    </button>
  )
}

export interface ShowcaseTool extends PictureFields, PriceFields {
  id: string
  slug: string
  title: string
  description?: string | null
  categories?: string[] | null
  platforms?: string[] | null
}

export function ShowcaseCard({ tool }: { tool: ShowcaseTool }) {
  const { clip, box } = usePictureBox(tool, tool.title)
  const installed = InstallsStore((s) => s.manifests.has(tool.id))
  const owned = isOwnedCached(tool.id)
  const category = categoryLabel(tool.categories?.[0])
  return (
    <button
      type="button"
      onClick={() => navigate({ id: 'detail', slug: tool.slug, from: 'store' })}
      onPointerEnter={clip.onPointerEnter}
      onPointerLeave={clip.onPointerLeave}
      className="group flex h-full w-full flex-col text-left"
    >
      {box}
      <span className="mt-4 flex flex-1 flex-col gap-[9px]">
        {category && <span className="text-xs font-medium text-accent-text">{category}</span>}
        <span className="flex items-center gap-3">
          <span className="relative size-10 shrink-0 overflow-hidden rounded-[10px] bg-bg">
            <ToolImage tool={tool} title={tool.title} variant="icon" letterClassName="text-[14px]" />
          </span>
          <span className="min-w-0 truncate text-lg font-semibold text-text">{tool.title}</span>
        </span>
        {tool.description && <span className="line-clamp-2 text-sm text-text-soft">{tool.description}</span>}
        <span className="mt-auto flex items-center gap-3 text-xs font-medium text-muted">
          <PlatformList platforms={tool.platforms ?? []} iconsOnly />
          {(installed || owned) && <Status installed={installed} />}
          <span className="flex-1" />
          <PriceTag tool={tool} className="text-sm" />
        </span>
      </span>
    </button>
  )
}

function Status({ installed }: { installed: boolean }) {
  return (
    <span className={`flex items-center gap-1.5 text-[12.5px] ${installed ? 'text-ok' : 'text-text-soft'}`}>
      <span aria-hidden="true" className="size-[7px] rounded-full bg-current" />
      {installed ? 'Installed' : 'In library'}
    </span>
  )
}
