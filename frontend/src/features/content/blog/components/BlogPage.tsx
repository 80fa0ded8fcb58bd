import { useRef, useState, type ReactNode, type RefObject } from 'react'
import { Button, TabButton, EmptyState } from '../../../../components'
import { usePostList } from '../api/posts'
import { FEATURE_CARDS, groupPosts, MORE_ARTICLES, UPDATE_ROWS, type BlogPost, type PostGroups } from '../posts'
import { BlogSection, FeaturedPostCard, PostGrid, UpdateList } from './Cards'

export type BlogTab = 'all' | 'articles' | 'updates' | 'features'

const PULSE = 'animate-pulse rounded-2xl bg-surface'

function LoadingPosts() {
  return (
    <div aria-hidden="true">
      <div className={PULSE} style={{ height: '18rem' }} />
      <div className="mt-6 grid grid-cols-2 gap-[18px] lg:grid-cols-3">
        {[0, 1, 2].map((i) => (
          <div key={i} className={`${PULSE} aspect-video`} />
        ))}
      </div>
    </div>
  )
}

/** The "All" tab: the featured article, then a few of each kind with the way to the rest. */
function AllPosts({ groups, updateList, allUpdates, onAllUpdates, onAllFeatures }: {
  groups: PostGroups
  updateList: ReactNode
  allUpdates: boolean
  onAllUpdates: () => void
  onAllFeatures: () => void
}) {
  const { updates, features, more } = groups
  return (
    <>
      {more.length > 0 && <PostGrid posts={more.slice(0, MORE_ARTICLES)} className="mt-6" />}
      {features.length > 0 && (
        <BlogSection title="Features">
          <PostGrid posts={features.slice(0, FEATURE_CARDS)} />
          {features.length > FEATURE_CARDS && (
            <Button variant="ghost" className="mt-4" onClick={onAllFeatures}>
              Show all {features.length} features
            </Button>
          )}
        </BlogSection>
      )}
      {updates.length > 0 && (
        <BlogSection title="Website updates" hint="What changed on Tanvo each week">
          {updateList}
          {!allUpdates && updates.length > UPDATE_ROWS && (
            <Button variant="ghost" className="mt-4" onClick={onAllUpdates}>
              Show all {updates.length} updates
            </Button>
          )}
        </BlogSection>
      )}
      {more.length > MORE_ARTICLES && (
        <BlogSection title="More articles">
          <PostGrid posts={more.slice(MORE_ARTICLES)} />
        </BlogSection>
      )}
    </>
  )
}

function PostTabs({ posts, frame }: { posts: BlogPost[]; frame: RefObject<HTMLDivElement | null> }) {
  const [tab, setTab] = useState<BlogTab>('all')
  const [allUpdates, setAllUpdates] = useState(false)
  const groups = groupPosts(posts)
  const { articles, updates, features, featured, more } = groups
  const updateList = <UpdateList posts={tab === 'updates' || allUpdates ? updates : updates.slice(0, UPDATE_ROWS)} />
  const tabs: Array<[BlogTab, string, number]> = [
    ['all', 'All', posts.length],
    ['articles', 'Articles', articles.length],
    ['updates', 'Website updates', updates.length],
    ['features', 'Features', features.length],
  ]
  const allFeatures = () => {
    setTab('features')
    frame.current?.scrollIntoView({ block: 'start' })
  }
  return (
    <>
      <div role="group" aria-label="Posts" className="mb-6 flex gap-6 border-b border-border">
        {tabs.map(([id, label, count]) => (
          <TabButton key={id} active={tab === id} onClick={() => setTab(id)}>
            {label} <span className="text-[12.5px] text-muted">{count}</span>
          </TabButton>
        ))}
      </div>
      {(tab === 'all' || tab === 'articles') && featured && <FeaturedPostCard post={featured} />}
      {tab === 'articles' && more.length > 0 && <PostGrid posts={more} className="mt-6" />}
      {tab === 'updates' && updateList}
      {tab === 'features' && <PostGrid posts={features} />}
      {tab === 'all' && <AllPosts groups={groups} updateList={updateList} allUpdates={allUpdates} onAllUpdates={() => setAllUpdates(true)} onAllFeatures={allFeatures} />}
    </>
  )
}

/** The blog's list page (route "news"). */
export function BlogPage() {
  const { data, error } = usePostList()
  const frame = useRef<HTMLDivElement>(null)

  if (error) return <EmptyState title="Couldn't load the blog" hint={error} />

  let content
  if (data === undefined) content = <LoadingPosts />
  else if (data.length === 0) content = <EmptyState title="No posts yet" hint="New posts will show up here." />
  else content = <PostTabs posts={data} frame={frame} />

  return (
    <div ref={frame} className="mx-auto w-full max-w-[1240px] px-7 pt-7 pb-12">
      <header className="mb-6">
        <h1 className="text-[26px] font-semibold text-text">Blog</h1>
        <p className="mt-1 text-[14.5px] text-text-soft">Articles for buyers and developers, and what changed on Tanvo each week.</p>
      </header>
      {content}
    </div>
  )
}
