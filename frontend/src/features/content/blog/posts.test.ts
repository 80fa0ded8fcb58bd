import { describe, expect, it } from 'vitest'
import { categoryText, formatBlogDate, groupPosts, postKind, readingMinutes, relatedPosts, updateTitle, type BlogPost } from './posts'

const post = (slug: string, type: string | null, extra: Partial<BlogPost> = {}): BlogPost => ({
  id: slug,
  slug,
  type,
  category: null,
  title: slug,
  excerpt: null,
  cover_url: null,
  created_at: '2026-03-05T12:00:00.000Z',
  ...extra,
})
const words = (n: number) => Array.from({ length: n }, (_, i) => `w${i}`).join(' ')

describe('post kinds and labels', () => {
  it.each([
    ['article', 'article'],
    ['feature', 'feature'],
    ['update', 'update'],
    ['news', 'update'],
    ['', 'update'],
    [null, 'update'],
  ])('type %j is drawn as %s', (type, kind) => expect(postKind({ type })).toBe(kind))

  it.each([
    ['release', 'Release'],
    ['creator-story', 'Developer Story'],
    ['ki', 'AI'],
    ['business', 'Business'],
    ['tutorial', 'Tutorial'],
    ['gardening', 'gardening'],
    ['toString', 'toString'],
    ['', null],
    [null, null],
  ])('category %j reads %j', (category, label) => expect(categoryText(category)).toBe(label))

  it.each([
    ['Website Update – Week 12', 'Week 12'],
    ['Website Update · Week 12', 'Week 12'],
    ['Website Update-Week 12', 'Week 12'],
    ['Website Update: Week 12', 'Website Update: Week 12'],
    ['Week 12', 'Week 12'],
    ['Our Website Update – Week 12', 'Our Website Update – Week 12'],
  ])('update title %j shows %j', (title, shown) => expect(updateTitle(title)).toBe(shown))
})

describe('readingMinutes', () => {
  it.each([
    [`<p>${words(250)}</p>`, 1],
    [`<p>${words(300)}</p>`, 2],
    [`<p>${words(299)}</p>`, 1],
    ['', 1],
    [`<p>${words(100)}</p><details><summary>${words(500)}</summary><p>${words(500)}</p></details><p>${words(100)}</p>`, 1],
    [`<p>${words(200)}</p><DETAILS>${words(800)}</DETAILS><p>${words(200)}</p>`, 2],
    ['<p>one</p><p>two</p>', 1],
    [`<h2>a</h2>\n\n  <p>${words(999)}</p>`, 5],
  ])('body %# reads %i min', (body, minutes) => expect(readingMinutes(body)).toBe(minutes))

  it('counts words that tags separate', () => {
    expect(readingMinutes(`${'<b>x</b>'.repeat(500)}`)).toBe(3)
  })
})

describe('grouping and related posts', () => {
  const list = [post('a1', 'article'), post('u1', 'news'), post('f1', 'feature'), post('a2', 'article'), post('u2', ''), post('a3', 'article'), post('f2', 'feature'), post('a4', 'article'), post('a5', 'article')]

  it('keeps the list order in each group; the first article is featured', () => {
    const g = groupPosts(list)
    expect(g.articles.map((p) => p.slug)).toEqual(['a1', 'a2', 'a3', 'a4', 'a5'])
    expect(g.updates.map((p) => p.slug)).toEqual(['u1', 'u2'])
    expect(g.features.map((p) => p.slug)).toEqual(['f1', 'f2'])
    expect(g.featured?.slug).toBe('a1')
    expect(g.more.map((p) => p.slug)).toEqual(['a2', 'a3', 'a4', 'a5'])
    expect(groupPosts([]).featured).toBeNull()
  })

  it.each([
    ['a3', ['a1', 'a2', 'a4']],
    ['a1', ['a2', 'a3', 'a4']],
    ['f1', ['f2']],
    ['u2', ['u1']],
  ])('related posts of %s never hold itself and at most 3 of its kind', (slug, related) => {
    const self = list.find((p) => p.slug === slug)!
    expect(relatedPosts(self, list).map((p) => p.slug)).toEqual(related)
  })
})

describe('dates', () => {
  it('the list, the cards and the post page write one British form', () => {
    expect(formatBlogDate('2026-03-05T12:00:00.000Z')).toBe('5 March 2026')
    expect(formatBlogDate('not a date')).toBe('')
  })
})
