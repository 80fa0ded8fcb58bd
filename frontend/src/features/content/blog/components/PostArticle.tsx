import type { MouseEventHandler } from 'react'
import { cx } from '../../../../components'
import type { SafeHtml } from '../../richText'
import { StoryBody } from '../../components/StoryBody'
import { categoryText, formatBlogDate, KIND_LABELS, postKind, readingMinutes, type BlogPost } from '../posts'
import '../blog.css'

export interface PostArticleProps {
  post: BlogPost
  /** The sanitised body. */
  html: SafeHtml
  onBodyClick?: MouseEventHandler<HTMLDivElement>
}

export function PostArticle({ post, html, onBodyClick }: PostArticleProps) {
  const kind = postKind(post)
  const category = kind === 'article' ? categoryText(post.category) : null
  const date = formatBlogDate(post.created_at)
  return (
    <article>
      {kind !== 'update' && post.cover_url && (
        <div className="relative mb-6 aspect-video overflow-hidden rounded-2xl">
          <img src={post.cover_url} alt={post.title} className="absolute inset-0 size-full object-cover" />
        </div>
      )}
      <header>
        <p className="flex gap-2 text-[11px] font-semibold">
          <span className={kind === 'article' ? 'text-[#E2B667]' : 'text-primary'}>{KIND_LABELS[kind]}</span>
          {category && <span className="text-primary">{category}</span>}
        </p>
        <h1 className="mt-3 text-[30px] leading-tight font-semibold text-text sm:text-[36px]">{post.title}</h1>
        {kind !== 'update' && post.excerpt && <p className="mt-3 text-[18px] leading-relaxed text-text-soft">{post.excerpt}</p>}
        <p className="mt-3 text-[14px] text-muted">{kind === 'article' ? `${date} | ${readingMinutes(post.body)} min read` : date}</p>
      </header>
      <div className="mt-6 border-t border-border pt-6">
        <StoryBody
          html={html}
          onClick={onBodyClick}
          className={cx('article-body text-text', kind === 'update' ? 'leading-relaxed' : 'article-body-long')}
        />
      </div>
    </article>
  )
}
