import type { ReactNode } from 'react'
import { cx, Icon, GridPlaceholder, TILE_HOVER_EFFECT, Wordmark } from '../../../../components'
import { navigate } from '../../../shell/stores'
import { categoryText, formatBlogDate, postKind, updateTitle, type BlogPost } from '../posts'

const openPost = (slug: string) => () => navigate({ id: 'post', slug })

export function PostCover({ post, corner = 'rounded-2xl' }: { post: BlogPost; corner?: string }) {
  const alt = postKind(post) === 'feature' && post.excerpt ? `${post.title} ${post.excerpt}` : post.title
  return (
    <div className={cx('relative aspect-video w-full overflow-hidden', corner)}>
      {post.cover_url ? (
        <img src={post.cover_url} alt={alt} loading="lazy" decoding="async" draggable={false} className={cx('absolute inset-0 size-full object-cover', TILE_HOVER_EFFECT)} />
      ) : (
        <>
          <GridPlaceholder className="absolute inset-0" />
          <Wordmark className="absolute inset-0 box-border" style={{ padding: '18% 24%' }} />
        </>
      )}
    </div>
  )
}

export function PostMeta({ post, withCategory = true }: { post: BlogPost; withCategory?: boolean }) {
  const label = withCategory ? categoryText(post.category) : null
  return (
    <span className="flex items-center gap-1.5 text-[11.5px]">
      {label && (
        <>
          <span className="font-semibold text-accent-text">{label}</span>
          <span aria-hidden="true" className="text-muted">
            ·
          </span>
        </>
      )}
      <span className="text-text-soft tabular-nums">{formatBlogDate(post.created_at)}</span>
    </span>
  )
}

function ReadMarker() {
  return (
    <span className="inline-flex items-center gap-1 text-[13px] font-medium text-primary group-hover:underline">
      Read <Icon name="right" size={13} stroke={2} />
    </span>
  )
}

const CARD = 'group flex cursor-pointer text-left'

export function FeaturedPostCard({ post }: { post: BlogPost }) {
  return (
    <button type="button" onClick={openPost(post.slug)} className={cx(CARD, 'grid w-full grid-cols-1 gap-4 lg:grid-cols-[1.25fr_1fr]')}>
      <PostCover post={post} />
      <span className="flex flex-col justify-center gap-3 lg:pl-8">
        <PostMeta post={post} />
        <h2 className="text-[24px] leading-tight font-semibold text-text">{post.title}</h2>
        {post.excerpt && <span className="line-clamp-4 text-[14.5px] text-text-soft">{post.excerpt}</span>}
        <ReadMarker />
      </span>
    </button>
  )
}

export function ArticleCard({ post }: { post: BlogPost }) {
  return (
    <button type="button" onClick={openPost(post.slug)} className={cx(CARD, 'w-full flex-col gap-3')}>
      <PostCover post={post} />
      <span className="flex flex-col gap-2">
        <PostMeta post={post} />
        <h3 className="line-clamp-2 text-[15.5px] font-semibold text-text">{post.title}</h3>
        {post.excerpt && <span className="line-clamp-2 text-[13.5px] text-text-soft">{post.excerpt}</span>}
        <ReadMarker />
      </span>
    </button>
  )
}

export function UpdateRow({ post }: { post: BlogPost }) {
  return (
    <button
      type="button"
      onClick={openPost(post.slug)}
      className={cx(CARD, 'grid w-full grid-cols-[128px_minmax(0,1fr)_auto] items-center gap-4 border-t border-border py-3')}
    >
      <PostCover post={post} corner="rounded-lg" />
      <span className="flex min-w-0 flex-col gap-1">
        <PostMeta post={post} withCategory={false} />
        <span className="text-[15px] font-semibold text-text group-hover:text-primary">{updateTitle(post.title)}</span>
        {post.excerpt && <span className="truncate text-[13px] text-text-soft">{post.excerpt}</span>}
      </span>
      <Icon name="right" size={15} stroke={2} className="text-primary" />
    </button>
  )
}

export function FeatureCard({ post }: { post: BlogPost }) {
  return (
    <button type="button" onClick={openPost(post.slug)} className={cx(CARD, 'w-full flex-col gap-3')}>
      <PostCover post={post} />
      <span className="flex flex-col gap-2">
        <PostMeta post={post} withCategory={false} />
        <h3 className="line-clamp-2 text-[15.5px] font-semibold text-text">{post.title}</h3>
      </span>
    </button>
  )
}

export function PostGrid({ posts, className }: { posts: readonly BlogPost[]; className?: string }) {
  return (
    <div className={cx('grid grid-cols-2 gap-[18px] lg:grid-cols-3', className)}>
      {posts.map((p) => (postKind(p) === 'feature' ? <FeatureCard key={p.id} post={p} /> : <ArticleCard key={p.id} post={p} />))}
    </div>
  )
}

/** The update rows with the rule under the last one. */
export function UpdateList({ posts }: { posts: readonly BlogPost[] }) {
  return (
    <div className="border-b border-border">
      {posts.map((p) => (
        <UpdateRow key={p.id} post={p} />
      ))}
    </div>
  )
}

export function BlogSection({ title, hint, children }: { title: string; hint?: string; children: ReactNode }) {
  return (
    <section aria-label={title} className="mt-8">
      <div className="mb-3 flex items-baseline gap-3">
        <h2 className="text-[17px] font-semibold text-text">{title}</h2>
        {hint && <span className="text-[13px] text-muted">{hint}</span>}
      </div>
      {children}
    </section>
  )
}
