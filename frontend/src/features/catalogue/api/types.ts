// The catalogue's records as the hosted tables deliver them (only the fields the frontend reads or passes on).

export interface ToolMedia {
  url: string
  type: 'screenshot' | 'clip' | (string & {})
  sort_order: number | null
}

export interface CoverMeta {
  zoom?: unknown
  focal?: unknown
}

/** The fields every tool picture and price reads; all catalogue records carry them or leave them out. */
export interface PictureFields {
  title?: string
  cover_url?: string | null
  cover_meta?: CoverMeta | null | unknown
  logo_url?: string | null
  tool_media?: ToolMedia[] | null
}

export interface PriceFields {
  price_eur?: number | null
  sale_price_eur?: number | null
  sale_ends_at?: string | null
  sale_reference_price_eur?: number | null
}

export interface ToolSummary extends PictureFields, PriceFields {
  id: string
  title: string
  slug: string
  description: string | null
  categories: string[]
  price_eur: number
  review_score: number | null
  purchase_count: number
  platforms: string[]
  tags: string[]
  age_rating: number | null
  tool_media: ToolMedia[]
  users: { username: string; avatar_url?: string | null } | null
}

/** The tool inside a library row. */
export interface LibraryTool extends PictureFields {
  id: string
  title: string
  slug: string
  version: string | null
  description: string | null
  categories: string[]
  platforms: string[]
  cover_url: string | null
  cover_meta: CoverMeta | null
  logo_url: string | null
  tool_media: ToolMedia[]
  status: string
  unlisted_at: string | null
  age_rating: number | null
}

export interface LibraryEntry {
  /** The purchase id; "own-" + tool id for a tool the user created. */
  id: string
  created_at: string
  eur_paid: number
  tools: LibraryTool
}

export interface UserProfile {
  id: string
  username: string
  role: string | null
  avatar_url: string | null
}

export interface DeveloperRank {
  username: string
  avatar_url: string | null
  total_sales: number
  tool_count: number
}

export interface CategoryCounts {
  total: number
  byCategory: Map<string, number>
}

/** The product page's record. */
export interface ToolRecord extends ToolSummary {
  long_description: string | null
  version: string | null
  system_requirements: unknown
  age_rating_source: string | null
  age_rating_reasons: unknown
  age_rating_questionnaire: unknown
  security_updates_until: string | null
  safety_notes: unknown
  page_blocks: unknown
  tool_media: Array<ToolMedia & { id: string; has_audio: boolean | null }>
  users: {
    username: string
    avatar_url: string | null
    manufacturer_name: string | null
    manufacturer_website: string | null
    manufacturer_outside_eu: boolean | null
  } | null
  tool_versions: Array<{ version: string; notes: string | null; created_at: string }>
}

export interface ToolRef {
  id: string
  slug: string
  title: string
  version: string | null
  age_rating: number | null
}
