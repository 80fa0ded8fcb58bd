// Which picture stands for a tool and how a cover is framed. Framing numbers are clamped before they reach a
// style, and pictures are always <img> sources, never CSS built from data.
import type { CSSProperties } from 'react'
import type { PictureFields, ToolMedia } from './api/types'

export const HOVER_CLIP_DELAY_MS = 400

export function firstScreenshot(media: readonly ToolMedia[] | null | undefined): string | null {
  let best: ToolMedia | null = null
  for (const m of media ?? []) {
    if (m.type !== 'screenshot') continue
    // Strictly smaller: on a tie the earlier entry stays.
    if (!best || (m.sort_order ?? 0) < (best.sort_order ?? 0)) best = m
  }
  return best?.url ? best.url : null
}

/** The first clip in list order (not by sort_order). */
export function hoverClipUrl(tool: PictureFields): string | null {
  return tool.tool_media?.find((m) => m.type === 'clip')?.url ?? null
}

export function coverSource(tool: PictureFields): string | null {
  return tool.cover_url || firstScreenshot(tool.tool_media)
}

export interface CoverFraming {
  zoom: number
  focal: { x: number; y: number }
}

const asObject = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {})

function framingNumber(value: unknown, fallback: number, min: number, max: number): number {
  // Number() reads numeric texts and turns null into 0; absent values and garbage give NaN.
  const n = typeof value === 'string' && value.trim() === '' ? NaN : Number(value)
  if (!Number.isFinite(n)) return fallback
  return Math.min(max, Math.max(min, n))
}

export function coverFraming(meta: unknown): CoverFraming {
  const m = asObject(meta)
  const focal = asObject(m.focal)
  return {
    zoom: framingNumber(m.zoom, 1, 1, 3),
    focal: { x: framingNumber(focal.x, 0.5, 0, 1), y: framingNumber(focal.y, 0.5, 0, 1) },
  }
}

/** The cover's style: it fills its box at the focal point, scaled about that point when zoomed. */
export function coverImageStyle(tool: PictureFields): CSSProperties | null {
  if (!tool.cover_url) return null
  const { zoom, focal } = coverFraming(tool.cover_meta)
  const position = `${focal.x * 100}% ${focal.y * 100}%`
  const style: CSSProperties = { objectFit: 'cover', objectPosition: position }
  if (zoom !== 1) {
    style.transform = `scale(${zoom})`
    style.transformOrigin = position
  }
  return style
}
