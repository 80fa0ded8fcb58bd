// The blog's rows and the rules that group, title, date and time them. Pure functions: the pages only draw them.

/** A row of the hosted table `blog`; `body` is read only for a single post. */
export interface BlogPost {
  id: string
  slug: string
  type: string | null
  category: string | null
  title: string
  excerpt: string | null
  cover_url: string | null
  body?: string | null
  created_at: string
}

export type PostKind = 'article' | 'update' | 'feature'

export const BLOG_LIST_LIMIT = 500
export const UPDATE_ROWS = 4
export const FEATURE_CARDS = 3
export const MORE_ARTICLES = 3
export const RELATED_POSTS = 3
export const WORDS_PER_MINUTE = 200

export const CATEGORY_LABELS: Readonly<Record<string, string>> = {
  release: 'Release',
  'creator-story': 'Developer Story',
  ki: 'AI',
  business: 'Business',
  tutorial: 'Tutorial',
}

export const KIND_LABELS: Readonly<Record<PostKind, string>> = { article: 'Article', update: 'Update', feature: 'Feature' }

/** Anything that is not an article or a feature is an update ("news", empty, unknown). */
export function postKind(post: Pick<BlogPost, 'type'>): PostKind {
  return post.type === 'article' || post.type === 'feature' ? post.type : 'update'
}

/** The label of a known category key, free text unchanged, null for none. */
export function categoryText(category: string | null | undefined): string | null {
  if (!category) return null
  return Object.hasOwn(CATEGORY_LABELS, category) ? CATEGORY_LABELS[category]! : category
}

/** An update's title without the leading "Website Update" and its separator ("·", "–" or "-"). */
export function updateTitle(title: string): string {
  return title.replace(/^Website Update\s*[·–-]\s*/, '')
}

export interface PostGroups {
  articles: BlogPost[]
  updates: BlogPost[]
  features: BlogPost[]
  featured: BlogPost | null
  more: BlogPost[]
}

/** Splits the list by kind, keeping its order; the first article is the featured one, the rest are "more". */
export function groupPosts(posts: readonly BlogPost[]): PostGroups {
  const articles = posts.filter((p) => postKind(p) === 'article')
  return {
    articles,
    updates: posts.filter((p) => postKind(p) === 'update'),
    features: posts.filter((p) => postKind(p) === 'feature'),
    featured: articles[0] ?? null,
    more: articles.slice(1),
  }
}

/** Posts of the same kind as `post`, itself left out, the first `RELATED_POSTS` in list order. */
export function relatedPosts(post: BlogPost, list: readonly BlogPost[]): BlogPost[] {
  const kind = postKind(post)
  return list.filter((p) => p.slug !== post.slug && postKind(p) === kind).slice(0, RELATED_POSTS)
}

/** Minutes to read a body at 200 words a minute, at least 1; collapsible sections do not count. */
export function readingMinutes(body: string | null | undefined): number {
  const text = (body ?? '')
    .replace(/<details\b[\s\S]*?<\/details>/gi, ' ')
    .replace(/<[^>]*>/g, ' ')
    .replace(/\s+/g, ' ')
    .trim()
  const words = text === '' ? 0 : text.split(' ').length
  return Math.max(1, Math.round(words / WORDS_PER_MINUTE))
}

// One form everywhere in the blog, as in the rest of the launcher (version notes, the library).
const blogDate = new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'long', year: 'numeric' })

/** 5 March 2026: the list page, the cards and the post page; empty for a stamp that is no date. */
export const formatBlogDate = (stamp: string) => {
  const t = Date.parse(stamp)
  return Number.isFinite(t) ? blogDate.format(t) : ''
}
