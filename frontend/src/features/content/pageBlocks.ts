// Creators' product-page layout, read from untrusted JSON into a bounded list of well-formed blocks and resolved
// against the tool's media.
import { pageBlockSanitizer, type SafeHtml } from './richText'

export const MAX_BLOCKS = 40
export const MAX_IMAGES = 12
export const MAX_FEATURES = 6
export const FEATURE_TITLE_LENGTH = 80
export const FEATURE_TEXT_LENGTH = 300

export const ASPECT_RATIOS = ['16:9', '16:10', '4:3', '1:1', '4:5', '9:16'] as const
export type AspectRatio = (typeof ASPECT_RATIOS)[number]
const ASPECT_ALIASES: Record<string, AspectRatio> = { '21:9': '16:9', '3:2': '16:10', '3:4': '4:5' }

export const DEVICE_VIEWS = ['plain', 'laptop', 'iphone', 'android', 'tablet'] as const
export type DeviceView = (typeof DEVICE_VIEWS)[number]
export const IMAGE_VIEWS = [...DEVICE_VIEWS, 'slides', 'carousel'] as const
export type ImageView = (typeof IMAGE_VIEWS)[number]

/** The video platform's short-link host and its privacy-enhanced embed endpoint. */
export const VIDEO_SHORT_HOST = 'youtu.be'
/** The video's own page, opened in the system browser: the launcher's policy allows no frame of the platform. */
export const VIDEO_WATCH_URL = 'https://www.youtube.com/watch?v='

export interface Focal {
  x: number
  y: number
}

export interface Framing {
  view: DeviceView
  aspect: string
  fit: 'contain' | 'cover'
  zoom: number
  focal: Focal
}

export interface FeatureItem {
  title: string
  text: string
}

export type PageBlock =
  | { type: 'text'; html: SafeHtml }
  | { type: 'image'; mediaIds: string[]; view: ImageView; aspect: AspectRatio; fit: 'contain' | 'cover'; zoom: number; focal: Focal }
  | { type: 'video'; youtubeId: string; view: DeviceView }
  | { type: 'description' }
  | { type: 'clip'; mediaId: string; view: DeviceView; playback: 'click' | 'autoplay' }
  | { type: 'features'; items: FeatureItem[] }
  | { type: 'mediaText'; mediaId: string; html: SafeHtml; imageSide: 'left' | 'right' }

export interface ToolMedia {
  id: string | number
  url: string
  type: string
  sort_order?: number | null
  has_audio?: boolean | null
}

export type RenderItem =
  | { kind: 'text'; html: SafeHtml }
  | { kind: 'video'; view: DeviceView; id: string }
  | { kind: 'clip'; url: string; view: DeviceView; playback: 'click' | 'autoplay'; poster: string | null; hasAudio: boolean }
  | { kind: 'features'; items: FeatureItem[] }
  | { kind: 'mediaText'; url: string; html: SafeHtml; imageSide: 'left' | 'right' }
  | { kind: 'image'; view: ImageView; aspect: AspectRatio; fit: 'contain' | 'cover'; zoom: number; focal: Focal; images: string[] }

type Fields = Record<string, unknown>

const isObject = (v: unknown): v is Fields => typeof v === 'object' && v !== null && !Array.isArray(v)
const oneOf = <T extends string>(list: readonly T[], v: unknown, fallback: T): T =>
  typeof v === 'string' && (list as readonly string[]).includes(v) ? (v as T) : fallback

/** A number, or a numeric text such as "0.25"; anything else (blank texts included) is not finite. */
function numberOf(v: unknown): number {
  if (typeof v === 'number') return v
  if (typeof v === 'string' && v.trim() !== '') return Number(v)
  return NaN
}

function clamped(v: unknown, lo: number, hi: number, fallback: number): number {
  const n = numberOf(v)
  if (!Number.isFinite(n)) return fallback
  return Math.min(hi, Math.max(lo, n))
}

const VIDEO_ID = /^[A-Za-z0-9_-]{11}$/
const VIDEO_ID_IN_LINK = new RegExp(
  `(?:${VIDEO_SHORT_HOST.replace(/\./g, '\\.')}/|[?&]v=|/embed/|/shorts/|/live/)([A-Za-z0-9_-]{11})`,
)

/** Exactly the 11 characters a video id may hold, so an id never carries anything into the embed address. */
export function isVideoId(value: string): boolean {
  return VIDEO_ID.test(value)
}

/** The 11-character video id of a bare id or a watch, short, embed, shorts or live link; null otherwise. */
export function videoIdOf(value: unknown): string | null {
  if (typeof value !== 'string') return null
  const text = value.trim()
  if (text === '') return null
  if (VIDEO_ID.test(text)) return text
  return text.match(VIDEO_ID_IN_LINK)?.[1] ?? null
}

function blockHtml(v: unknown): SafeHtml | null {
  if (typeof v !== 'string') return null
  const html = pageBlockSanitizer.html(v)
  return html.trim() === '' ? null : html
}

function plainText(v: unknown, max: number): string {
  if (typeof v !== 'string') return ''
  const text = pageBlockSanitizer.text(v).replace(/\s+/g, ' ').trim()
  return Array.from(text).slice(0, max).join('')
}

function nonEmptyText(v: unknown): string | null {
  return typeof v === 'string' && v !== '' ? v : null
}

function normalizeBlock(b: Fields): PageBlock | null {
  switch (b.type) {
    case 'text': {
      const html = blockHtml(b.html)
      return html === null ? null : { type: 'text', html }
    }
    case 'image': {
      const ids = Array.isArray(b.mediaIds) ? b.mediaIds.filter((id): id is string => typeof id === 'string') : []
      if (ids.length === 0) return null
      const aspect =
        typeof b.aspect === 'string' && (ASPECT_RATIOS as readonly string[]).includes(b.aspect)
          ? (b.aspect as AspectRatio)
          : typeof b.aspect === 'string' && Object.hasOwn(ASPECT_ALIASES, b.aspect)
            ? ASPECT_ALIASES[b.aspect]!
            : '16:9'
      const focal = isObject(b.focal) ? b.focal : {}
      return {
        type: 'image',
        mediaIds: ids.slice(0, MAX_IMAGES),
        view: oneOf(IMAGE_VIEWS, b.view, 'plain'),
        aspect,
        fit: b.fit === 'contain' ? 'contain' : 'cover',
        zoom: clamped(b.zoom, 1, 3, 1),
        focal: { x: clamped(focal.x, 0, 1, 0.5), y: clamped(focal.y, 0, 1, 0.5) },
      }
    }
    case 'video': {
      const id = videoIdOf(b.youtubeId ?? b.url ?? b.youtubeUrl)
      return id === null ? null : { type: 'video', youtubeId: id, view: oneOf(DEVICE_VIEWS, b.view, 'plain') }
    }
    case 'description':
      return { type: 'description' }
    case 'clip': {
      const mediaId = nonEmptyText(b.mediaId)
      if (mediaId === null) return null
      return { type: 'clip', mediaId, view: oneOf(DEVICE_VIEWS, b.view, 'plain'), playback: b.playback === 'click' ? 'click' : 'autoplay' }
    }
    case 'features': {
      const entries = Array.isArray(b.items) ? b.items : []
      const items = entries
        .map((entry) => {
          const e = isObject(entry) ? entry : {}
          return { title: plainText(e.title, FEATURE_TITLE_LENGTH), text: plainText(e.text, FEATURE_TEXT_LENGTH) }
        })
        .filter((item) => item.title !== '' || item.text !== '')
        .slice(0, MAX_FEATURES)
      return items.length === 0 ? null : { type: 'features', items }
    }
    case 'mediaText': {
      const mediaId = nonEmptyText(b.mediaId)
      const html = mediaId === null ? null : blockHtml(b.html)
      if (mediaId === null || html === null) return null
      return { type: 'mediaText', mediaId, html, imageSide: b.imageSide === 'right' ? 'right' : 'left' }
    }
    default:
      return null
  }
}

/** At most 40 well-formed blocks; at most one clip and one description block. Never throws. */
export function normalizePageBlocks(value: unknown): PageBlock[] {
  if (!Array.isArray(value)) return []
  const blocks: PageBlock[] = []
  for (const entry of value) {
    if (blocks.length >= MAX_BLOCKS) break
    if (!isObject(entry)) continue
    const block = normalizeBlock(entry)
    if (!block) continue
    if ((block.type === 'clip' || block.type === 'description') && blocks.some((b) => b.type === block.type)) continue
    blocks.push(block)
  }
  return blocks
}

/** Blocks with their media looked up; blocks whose media is missing fall away (a media-text block keeps its text). */
export function resolvePageBlocks(
  blocks: readonly PageBlock[],
  media: readonly ToolMedia[],
  poster: string | null,
  description: SafeHtml | null,
): RenderItem[] {
  const urls = new Map(media.map((m) => [String(m.id), m.url]))
  const items: RenderItem[] = []
  for (const b of blocks) {
    switch (b.type) {
      case 'text':
        items.push({ kind: 'text', html: b.html })
        break
      case 'description':
        if (description !== null && description.trim() !== '') items.push({ kind: 'text', html: description })
        break
      case 'video': {
        const id = videoIdOf(b.youtubeId)
        if (id !== null) items.push({ kind: 'video', view: b.view, id })
        break
      }
      case 'clip': {
        const clip = media.find((m) => String(m.id) === b.mediaId && m.type === 'clip')
        if (clip) items.push({ kind: 'clip', url: clip.url, view: b.view, playback: b.playback, poster, hasAudio: clip.has_audio === true })
        break
      }
      case 'features':
        if (b.items.length > 0) items.push({ kind: 'features', items: b.items })
        break
      case 'mediaText': {
        const url = urls.get(b.mediaId)
        items.push(url === undefined ? { kind: 'text', html: b.html } : { kind: 'mediaText', url, html: b.html, imageSide: b.imageSide })
        break
      }
      case 'image': {
        const images = b.mediaIds.flatMap((id) => {
          const url = urls.get(id)
          return url === undefined ? [] : [url]
        })
        if (images.length > 0) {
          items.push({ kind: 'image', view: b.view, aspect: b.aspect, fit: b.fit, zoom: b.zoom, focal: b.focal, images })
        }
        break
      }
    }
  }
  return items
}
