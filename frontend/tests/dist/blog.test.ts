// The blog in the built page under the launcher's policy, against the devstack's table `blog`: the list's tabs,
// sections and "Show all" rules, a post with its related posts, and the failure texts.
import path from 'node:path'
import { pathToFileURL } from 'node:url'
import { beforeEach, describe, expect, it } from 'vitest'
import { REPO_ROOT } from '../rig/appConfig'
import { devstackTables, useAppSuite } from '../rig/suite'

const suite = useAppSuite({ devstack: true, signIn: true, unroute: true })
const tables = (name: string, body: unknown = {}) => devstackTables(suite.devstack, name, body)

beforeEach(() => tables('reset'))

let day = 0
function post(slug: string, type: string, extra: Record<string, unknown> = {}) {
  day++
  return {
    id: slug,
    slug,
    type,
    category: null,
    title: `Title ${slug}`,
    excerpt: `Excerpt ${slug}`,
    cover_url: null,
    body: `<p>Body of ${slug}.</p>`,
    status: 'published',
    // Newest first: the earlier a post is listed here, the newer it is.
    created_at: new Date(Date.UTC(2026, 11, 30) - day * 86_400_000).toISOString(),
    ...extra,
  }
}

const articles = (n: number) => Array.from({ length: n }, (_, i) => post(`article-${i + 1}`, 'article', { category: 'tutorial' }))
const updates = (n: number) => Array.from({ length: n }, (_, i) => post(`update-${i + 1}`, i === 0 ? 'news' : 'update', { title: `Website Update – Week ${i + 1}` }))
const features = (n: number) => Array.from({ length: n }, (_, i) => post(`feature-${i + 1}`, 'feature'))

async function openBlog() {
  const root = suite.root({ settings: {}, session: suite.session })
  const { page } = await suite.open({ root, devstack: suite.devstack })
  await page.getByRole('navigation', { name: 'Store' }).getByRole('button', { name: 'Blog' }).click()
  await page.getByRole('heading', { name: 'Blog', level: 1 }).waitFor()
  return page
}

/** Waits for the list's first tab; a failed load fails here with the page's text instead of waiting it out. */
async function listShown(page: import('playwright-core').Page, tab: string) {
  const failed = page.getByText("Couldn't load the blog")
  await page.getByRole('button', { name: tab }).or(failed).first().waitFor()
  if (await failed.count()) throw new Error(`the blog failed to load: ${await page.locator('main').innerText()}`)
}

const bar = (page: import('playwright-core').Page) => page.getByRole('navigation', { name: 'Store' })
const rowTitles = (scope: import('playwright-core').Locator) => scope.locator('button.grid span.font-semibold').allTextContents()

describe('blog list', () => {
  it('the all tab: featured article, three more, features, 4 update rows and "Show all 5 updates", then More articles', async () => {
    day = 0
    await tables('seed', { blog: [...articles(5), ...updates(5), ...features(3), post('draft', 'article', { status: 'draft' })] })
    const page = await openBlog()
    const tabs = page.getByRole('group', { name: 'Posts' })
    await tabs.getByRole('button', { name: 'All 13' }).waitFor()
    expect(await tabs.getByRole('button').allTextContents()).toEqual(['All 13', 'Articles 5', 'Website updates 5', 'Features 3'])
    expect(await tabs.getByRole('button', { name: 'All 13' }).getAttribute('aria-pressed')).toBe('true')

    expect(await page.getByRole('heading', { level: 2, name: 'Title article-1' }).count()).toBe(1)
    const featuresSection = page.getByRole('region', { name: 'Features' })
    expect(await featuresSection.getByRole('heading', { level: 3 }).allTextContents()).toEqual(['Title feature-1', 'Title feature-2', 'Title feature-3'])
    // Exactly three features: no button.
    expect(await page.getByRole('button', { name: /^Show all \d+ features$/ }).count()).toBe(0)

    const updatesSection = page.getByRole('region', { name: 'Website updates' })
    expect(await updatesSection.getByText('What changed on Tanvo each week').count()).toBe(1)
    expect(await rowTitles(updatesSection)).toEqual(['Week 1', 'Week 2', 'Week 3', 'Week 4'])
    const more = page.getByRole('region', { name: 'More articles' })
    expect(await more.getByRole('heading', { level: 3 }).allTextContents()).toEqual(['Title article-5'])
    // The grid after the featured card holds articles 2 to 4.
    const grid = page.locator('h3', { hasText: /^Title article-[234]$/ })
    expect(await grid.count()).toBe(3)

    await updatesSection.getByRole('button', { name: 'Show all 5 updates' }).click()
    expect(await rowTitles(updatesSection)).toEqual(['Week 1', 'Week 2', 'Week 3', 'Week 4', 'Week 5'])
    expect(await page.getByRole('button', { name: 'Show all 5 updates' }).count()).toBe(0)
    await tabs.getByRole('button', { name: 'Website updates 5' }).click()
    expect(await rowTitles(page.locator('main'))).toEqual(['Week 1', 'Week 2', 'Week 3', 'Week 4', 'Week 5'])
    await tabs.getByRole('button', { name: 'All 13' }).click()
    expect(await rowTitles(page.getByRole('region', { name: 'Website updates' }))).toHaveLength(5)

    await tabs.getByRole('button', { name: 'Articles 5' }).click()
    expect(await page.locator('main h2, main h3').allTextContents()).toEqual(['Title article-1', 'Title article-2', 'Title article-3', 'Title article-4', 'Title article-5'])
    expect(await page.getByRole('region', { name: 'Website updates' }).count()).toBe(0)
  })

  it('four features give "Show all 4 features", which switches the tab; one article has no More articles', async () => {
    day = 0
    await tables('seed', { blog: [...articles(1), ...features(4), ...updates(4)] })
    const page = await openBlog()
    await page.getByRole('button', { name: 'Show all 4 features' }).click()
    expect(await page.getByRole('group', { name: 'Posts' }).getByRole('button', { name: 'Features 4' }).getAttribute('aria-pressed')).toBe('true')
    expect(await page.locator('main h3').allTextContents()).toEqual(['Title feature-1', 'Title feature-2', 'Title feature-3', 'Title feature-4'])
    await page.getByRole('button', { name: 'All 9' }).click()
    expect(await page.getByRole('heading', { level: 2, name: 'Title article-1' }).count()).toBe(1)
    expect(await page.getByRole('region', { name: 'More articles' }).count()).toBe(0)
    // Exactly four updates: no "Show all" for them.
    expect(await page.getByRole('button', { name: /^Show all \d+ updates$/ }).count()).toBe(0)
  })

  it('a second visit shows the list kept from the first at once, while it loads again', async () => {
    day = 0
    await tables('seed', { blog: [...articles(2), ...updates(1)] })
    const page = await openBlog()
    await listShown(page, 'All 3')
    // Every later list request is held, also the store page's blog rail: one of its answers arriving after the
    // new seed would replace the kept list.
    let release: () => void = () => {}
    const held = new Promise<void>((r) => (release = r))
    let asked = 0
    await page.route(/\/rest\/v1\/blog\?/, async (route) => {
      asked++
      await held
      return route.fallback()
    })
    await bar(page).getByRole('button', { name: 'All tools' }).click()
    await page.getByRole('heading', { name: 'Every tool on Tanvo' }).waitFor()
    await tables('seed', { blog: [...articles(2), ...updates(3)] })
    const before = asked
    await bar(page).getByRole('button', { name: 'Blog' }).click()
    await page.getByRole('button', { name: 'All 3' }).waitFor()
    // The kept list shows at mount, the request follows once the session is read.
    await expect.poll(() => asked, { message: 'the list is asked for again' }).toBeGreaterThan(before)
    expect(await page.getByRole('button', { name: 'All 3' }).count()).toBe(1)
    release()
    await listShown(page, 'All 5')
  })

  it('an empty list and a failing table show their texts', async () => {
    await tables('seed', { blog: [] })
    const page = await openBlog()
    await page.getByText('No posts yet').waitFor()
    expect(await page.getByText('New posts will show up here.').count()).toBe(1)
    await tables('fail', { table: 'blog', status: 500, message: 'blog table is down' })
    await page.getByRole('navigation', { name: 'Store' }).getByRole('button', { name: 'All tools' }).click()
    await page.getByRole('navigation', { name: 'Store' }).getByRole('button', { name: 'Blog' }).click()
    await page.getByText("Couldn't load the blog").waitFor()
    expect(await page.getByText('blog table is down').count()).toBe(1)
  })
})

describe('post page', () => {
  it('shows the article with its labels, date and reading time, related articles, and links inside the app', async () => {
    day = 0
    const words = Array.from({ length: 300 }, (_, i) => `word${i}`).join(' ')
    await tables('seed', {
      blog: [
        post('guide', 'article', { category: 'creator-story', title: 'The guide', body: `<p>${words}</p><p><a href="/blog/no-such-post">a lost link</a></p>`, created_at: '2026-03-05T12:00:00.000Z' }),
        ...articles(4),
        ...updates(2),
      ],
    })
    const page = await openBlog()
    await page.getByRole('heading', { name: 'The guide' }).click()
    await page.getByRole('heading', { level: 1, name: 'The guide' }).waitFor()
    expect(await page.getByText('5 March 2026 | 2 min read').count()).toBe(1)
    expect(await page.locator('article header p').first().textContent()).toBe('ArticleDeveloper Story')
    const related = page.getByRole('region', { name: 'More articles' })
    expect(await related.getByRole('heading', { level: 3 }).allTextContents()).toEqual(['Title article-1', 'Title article-2', 'Title article-3'])

    await page.getByRole('link', { name: 'a lost link' }).click()
    await page.getByText("Couldn't load this post").waitFor()
    expect(await page.getByText('Post not found').count()).toBe(1)
    await page.getByRole('button', { name: 'Back to Blog' }).click()
    await page.getByRole('heading', { name: 'Blog', level: 1 }).waitFor()
  })

  it('an update shows its date alone and related updates as rows; a failing post shows the backend text', async () => {
    day = 0
    await tables('seed', { blog: [...updates(3), ...articles(1)] })
    const page = await openBlog()
    await page.getByRole('region', { name: 'Website updates' }).getByRole('button', { name: /Week 2/ }).click()
    await page.getByRole('heading', { level: 1, name: 'Website Update – Week 2' }).waitFor()
    expect(await page.locator('article header p').first().textContent()).toBe('Update')
    expect(await page.getByText(/min read/).count()).toBe(0)
    expect(await rowTitles(page.getByRole('region', { name: 'More updates' }))).toEqual(['Week 1', 'Week 3'])

    await tables('fail', { table: 'blog', status: 500, message: 'posts are down' })
    await page.getByRole('region', { name: 'More updates' }).getByRole('button', { name: /Week 3/ }).click()
    await page.getByText("Couldn't load this post").waitFor()
    expect(await page.getByText('posts are down').count()).toBe(1)
  })
})

describe("the devstack's demo posts", () => {
  it('the story article is featured (a draft never shows), its chart, steps and numbers work, its closing links stay in the app', async () => {
    const demo = (await import(pathToFileURL(path.join(REPO_ROOT, 'devstack/lib/blog.js')).href)) as { BLOG_POSTS: unknown[] }
    await tables('seed', { blog: demo.BLOG_POSTS })
    const page = await openBlog()
    // The heading shows before the posts have arrived: wait for the list itself.
    await page.getByRole('button', { name: 'All 7' }).waitFor()
    expect(await page.getByText('A draft nobody sees').count()).toBe(0)
    expect(await page.getByRole('button', { name: 'All 7' }).count()).toBe(1)
    // "Website Update - Week 51" of type "news" is an update row without its prefix.
    expect(await rowTitles(page.getByRole('region', { name: 'Website updates' }))).toEqual(['Week 52', 'Week 51'])
    await page.getByRole('heading', { level: 2, name: 'A year of Tanvo' }).click()
    await page.getByRole('heading', { level: 1, name: 'A year of Tanvo' }).waitFor()
    expect(await page.getByText(/^28 December 2026 \| 1 min read$/).count()).toBe(1)
    await page.getByRole('img', { name: 'Tools published per quarter' }).waitFor()
    expect(await page.locator('.story-steps > p').count()).toBe(4)
    await page.locator('main').evaluate((el) => el.scrollTo(0, el.scrollHeight))
    await expect.poll(() => page.getByText('12,500+', { exact: true }).count(), { timeout: 5000 }).toBe(1)
    await page.getByRole('link', { name: 'Discover tools' }).click()
    await page.getByRole('heading', { name: 'Discover', level: 1 }).waitFor()
  })
})
