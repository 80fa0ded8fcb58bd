import { useMemo } from 'react'
import { normalizePageBlocks, resolvePageBlocks, type ToolMedia } from '../pageBlocks'
import { openExternalLink, sanitizeDescription } from '../richText'
import { PageBlocks } from './PageBlocks'
import { RichHtml } from './RichHtml'

/** The fields of the full tool record that the main column reads. */
export interface ProductContent {
  page_blocks?: unknown
  tool_media?: readonly ToolMedia[] | null
  long_description?: string | null
  description?: string | null
  cover_url?: string | null
}

/** The poster of clips: the cover, else the first screenshot in the order given. */
export function posterOf(tool: ProductContent): string | null {
  return tool.cover_url || tool.tool_media?.find((m) => m.type === 'screenshot')?.url || null
}

export function ProductDescription({ tool }: { tool: ProductContent }) {
  const { description, items } = useMemo(() => {
    const description = tool.long_description ? sanitizeDescription(tool.long_description) : null
    const items = resolvePageBlocks(normalizePageBlocks(tool.page_blocks), tool.tool_media ?? [], posterOf(tool), description)
    return { description, items }
  }, [tool])

  if (items.length > 0) {
    return (
      <div onClick={openExternalLink}>
        <PageBlocks items={items} />
      </div>
    )
  }
  if (description && description.trim() !== '') {
    return <RichHtml html={description} className="long-desc text-[15px] leading-relaxed text-text-soft" onClick={openExternalLink} />
  }
  return <p className="long-desc text-[15px] text-text-soft">{tool.description || 'No description provided.'}</p>
}
