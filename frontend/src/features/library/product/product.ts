// The product page's rules: the age rating line, the review score, version dates, the cinema key and which
// addresses the page may hand to the system browser.
import { WEB_ORIGIN } from '../../../lib/settings'

const SOURCE_LABELS: Readonly<Record<string, string>> = {
  self: 'rated by Tanvo as the seller',
  usk: 'USK',
  pegi: 'PEGI',
  iarc: 'IARC',
}

/** The questionnaire keys in the order their descriptors are listed. */
export const QUESTIONNAIRE_DESCRIPTORS: ReadonlyArray<readonly [string, string]> = [
  ['gambling', 'Gambling, simulated gambling or loot boxes'],
  ['contact', 'Users can chat with or contact other users'],
  ['purchases', 'Purchases inside the software or game'],
]

export interface AgeRatingFields {
  age_rating?: number | null
  age_rating_source?: string | null
  age_rating_reasons?: unknown
  age_rating_questionnaire?: unknown
}

export interface AgeRatingInfo {
  badge: string
  label: string
  reasons: string
  descriptors: string[]
}

/** An unknown or missing source counts as the seller's own rating. */
export function ageRatingSourceLabel(source: string | null | undefined): string {
  return (source && Object.hasOwn(SOURCE_LABELS, source) ? SOURCE_LABELS[source] : undefined) ?? SOURCE_LABELS.self!
}

// The column is JSON: a creator's text, or a list of texts from the rating form; anything else says nothing.
function reasonsText(value: unknown): string {
  if (typeof value === 'string') return value.trim()
  if (Array.isArray(value)) {
    return value
      .filter((v): v is string => typeof v === 'string')
      .map((v) => v.trim())
      .filter((v) => v !== '')
      .join(', ')
  }
  return ''
}

export function ageRatingInfo(tool: AgeRatingFields): AgeRatingInfo | null {
  const rating = tool.age_rating
  if (typeof rating !== 'number') return null
  const general = rating === 0 ? ': general, no restricted content' : ''
  const q = tool.age_rating_questionnaire
  const answers = q && typeof q === 'object' && !Array.isArray(q) ? (q as Record<string, unknown>) : {}
  return {
    badge: `${rating}+`,
    label: `Age rating ${rating}${general} (${ageRatingSourceLabel(tool.age_rating_source)})`,
    reasons: reasonsText(tool.age_rating_reasons),
    descriptors: QUESTIONNAIRE_DESCRIPTORS.filter(([key]) => answers[key] === true).map(([, text]) => text),
  }
}

/** "4.5 ★"; none for a missing score or one of 0 or less. */
export function reviewScoreText(score: number | null | undefined): string | null {
  if (typeof score !== 'number' || !Number.isFinite(score) || score <= 0) return null
  return `${score.toFixed(1)} ★`
}

const VERSION_DATE = new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'long', year: 'numeric' })

/** "5 March 2026", in the machine's own time zone; a date that does not parse is shown as it came. */
export function versionDate(createdAt: string): string {
  const t = Date.parse(createdAt)
  return Number.isNaN(t) ? createdAt : VERSION_DATE.format(t)
}

/** The requirements as written, line breaks kept; a value that is not a text, or only blanks, shows nothing. */
export function systemRequirementsText(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value : null
}

/**
 * A maker's website, only when it is a web address: the record is the creator's own input and the opener must not
 * be handed file:, javascript: or custom-scheme addresses from it.
 */
export function safeWebsite(url: string | null | undefined): string | null {
  if (!url) return null
  try {
    const parsed = new URL(url)
    return parsed.protocol === 'http:' || parsed.protocol === 'https:' ? parsed.href : null
  } catch {
    return null
  }
}

/** The maker's page for reporting a wrong rating; the slug is one path piece, so it is encoded. */
export function reportRatingUrl(slug: string, origin: string = WEB_ORIGIN): string {
  return `${origin}/tools/${encodeURIComponent(slug)}#report-rating`
}

export interface CinemaKey {
  key: string
  ctrlKey: boolean
  metaKey: boolean
  altKey: boolean
  target: EventTarget | null
}

function isTextEntry(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false
  const tag = target.tagName
  // isContentEditable is not there in every document implementation; the attribute says the same.
  return tag === 'INPUT' || tag === 'TEXTAREA' || target.isContentEditable === true || target.closest('[contenteditable]:not([contenteditable="false"])') !== null
}

/** "t" or "T" without Ctrl, Meta or Alt, and not typed into a field. */
export function togglesCinema(e: CinemaKey): boolean {
  if (e.key !== 't' && e.key !== 'T') return false
  if (e.ctrlKey || e.metaKey || e.altKey) return false
  return !isTextEntry(e.target)
}
