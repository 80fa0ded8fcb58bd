import { useMemo } from 'react'
import { Icon, EmptyState } from '../../../../components'
import { handlePostLinkClick, sanitizePostBody } from '../../richText'
import { navigate } from '../../../shell/stores'
import { usePost, usePostList } from '../api/posts'
import { postKind, relatedPosts, type PostKind } from '../posts'
import { PostGrid, UpdateList } from './Cards'
import { PostArticle } from './PostArticle'

const RELATED_HEADINGS: Record<PostKind, string> = { article: 'More articles', feature: 'More features', update: 'More updates' }

function BackButton() {
  return (
    <button type="button" onClick={() => navigate({ id: 'news' })} className="mb-6 inline-flex items-center text-[13px] text-text-soft hover:text-text">
      <Icon name="left" size={15} /> Back to Blog
    </button>
  )
}

/** One post (route "post"). */
export function BlogPostPage({ slug }: { slug: string }) {
  const post = usePost({ slug })
  const list = usePostList()
  const html = useMemo(() => (post.data ? sanitizePostBody(post.data.body ?? '') : null), [post.data])

  const frame = 'mx-auto w-full max-w-[880px] px-7 pt-7 pb-12'
  if (post.error || !post.data || html === null) {
    return (
      <div className={frame}>
        <BackButton />
        {post.error ? (
          <EmptyState title="Couldn't load this post" hint={post.error} />
        ) : (
          <div aria-hidden="true" className="animate-pulse">
            <div className="aspect-video rounded-2xl bg-surface" />
            <div className="mt-6 h-8 w-2/3 rounded-2xl bg-surface" />
          </div>
        )}
      </div>
    )
  }

  const related = list.data ? relatedPosts(post.data, list.data) : []
  const kind = postKind(post.data)
  return (
    <div className={frame}>
      <BackButton />
      <PostArticle post={post.data} html={html} onBodyClick={(e) => handlePostLinkClick(e, navigate)} />
      {related.length > 0 && (
        <section aria-label={RELATED_HEADINGS[kind]} className="mt-12 border-t border-border pt-6">
          <h2 className="mb-4 text-[18px] font-semibold text-text">{RELATED_HEADINGS[kind]}</h2>
          {kind === 'update' ? <UpdateList posts={related} /> : <PostGrid posts={related} />}
        </section>
      )}
    </div>
  )
}
