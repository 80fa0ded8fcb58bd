import { useRef, useState } from 'react'
import { cx, Icon } from '../../../components'
import type { ToolMedia } from '../pageBlocks'
import { ClipPlayer } from './ClipPlayer'

export type GalleryItem =
  | { kind: 'clip'; url: string; hasAudio: boolean }
  | { kind: 'cover'; url: string }
  | { kind: 'screenshot'; url: string; n: number }

/** The clip first, then the cover, then the screenshots by `sort_order` (the cover's own URL left out). */
export function galleryItems(media: readonly ToolMedia[], coverUrl: string | null | undefined): GalleryItem[] {
  const items: GalleryItem[] = []
  const clip = media.find((m) => m.type === 'clip')
  if (clip) items.push({ kind: 'clip', url: clip.url, hasAudio: clip.has_audio === true })
  if (coverUrl) items.push({ kind: 'cover', url: coverUrl })
  const shots = media
    .filter((m) => m.type === 'screenshot' && m.url !== coverUrl)
    .map((m, i) => ({ m, i }))
    .sort((a, b) => (a.m.sort_order ?? 0) - (b.m.sort_order ?? 0) || a.i - b.i)
  shots.forEach(({ m }, i) => items.push({ kind: 'screenshot', url: m.url, n: i + 1 }))
  return items
}

/** Thumbnail columns: k = ⌈count ÷ 8⌉ rows' worth, c = max(6, ⌈count ÷ k⌉). */
export function thumbnailColumns(count: number): number {
  const k = Math.ceil(count / 8)
  return Math.max(6, Math.ceil(count / k))
}

export const CLIP_THUMB_WIDTH = 240
export const CLIP_THUMB_HEIGHT = 135

/** Draws the video's current frame into the canvas, scaled to cover it and centred. */
export function drawCover(canvas: HTMLCanvasElement, video: HTMLVideoElement): void {
  const vw = video.videoWidth
  const vh = video.videoHeight
  if (!vw || !vh) return
  const ctx = canvas.getContext('2d')
  if (!ctx) return
  const scale = Math.max(canvas.width / vw, canvas.height / vh)
  const w = vw * scale
  const h = vh * scale
  ctx.drawImage(video, (canvas.width - w) / 2, (canvas.height - h) / 2, w, h)
}

export interface MediaGalleryProps {
  title: string
  media: readonly ToolMedia[]
  coverUrl?: string | null
  cinema: boolean
  onToggleCinema(): void
}

function label(item: GalleryItem): string {
  if (item.kind === 'clip') return 'Preview clip'
  if (item.kind === 'cover') return 'Cover image'
  return `Screenshot ${item.n}`
}

export function MediaGallery({ title, media, coverUrl, cinema, onToggleCinema }: MediaGalleryProps) {
  const [selectedIndex, setSelectedIndex] = useState(0)
  const clipThumb = useRef<HTMLCanvasElement>(null)
  const items = galleryItems(media, coverUrl)
  if (items.length === 0) return null
  const selected = Math.min(selectedIndex, items.length - 1)
  const current = items[selected]!

  return (
    <div>
      <div className="relative aspect-video overflow-hidden rounded-2xl bg-bg shadow-[0_30px_80px_-30px_#000000cc]">
        {current.kind === 'clip' ? (
          <ClipPlayer
            url={current.url}
            hasAudio={current.hasAudio}
            label={`${title} preview clip`}
            onFirstFrame={(video) => {
              if (clipThumb.current) drawCover(clipThumb.current, video)
            }}
          />
        ) : (
          <img
            src={current.url}
            alt={current.kind === 'cover' ? `${title} cover image` : `${title} screenshot`}
            className="h-full w-full object-cover"
          />
        )}
        <button
          type="button"
          aria-label="Cinema mode"
          aria-pressed={cinema}
          title="Cinema mode (T)"
          className="absolute top-3 right-3 flex h-[34px] w-[34px] items-center justify-center rounded-[9px] bg-black/55 text-white ring-1 ring-white/20 ring-inset"
          onClick={onToggleCinema}
        >
          <Icon name="film" size={16} />
        </button>
      </div>
      {items.length > 1 && (
        <div className="mt-2 grid gap-2" style={{ gridTemplateColumns: `repeat(${thumbnailColumns(items.length)}, minmax(0, 1fr))` }}>
          {items.map((item, i) => (
            <button
              key={`${item.kind}:${i}`}
              type="button"
              aria-label={label(item)}
              aria-current={i === selected ? 'true' : undefined}
              className={cx(
                'relative aspect-video overflow-hidden rounded-lg bg-surface',
                i === selected ? 'opacity-100 outline-2 outline-offset-2 outline-primary' : 'opacity-60 hover:opacity-100',
              )}
              onClick={() => setSelectedIndex(i)}
            >
              {item.kind === 'clip' ? (
                <>
                  <canvas ref={clipThumb} width={CLIP_THUMB_WIDTH} height={CLIP_THUMB_HEIGHT} className="h-full w-full" />
                  <span className="absolute inset-0 flex items-center justify-center text-white">
                    <Icon name="play" size={18} />
                  </span>
                </>
              ) : (
                <img src={item.url} alt="" loading="lazy" className="h-full w-full object-cover" />
              )}
            </button>
          ))}
        </div>
      )}
    </div>
  )
}
