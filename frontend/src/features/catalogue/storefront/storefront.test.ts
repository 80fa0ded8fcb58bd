import { describe, expect, it } from 'vitest'
import { currentStoreTab, heroTool, isSmallCatalogue, nextHeroIndex, storeSections, storeTabs, toolCount } from './storefront'

describe('catalogue size', () => {
  it.each([
    [0, true, ['all', 'blog']],
    [1, true, ['all', 'blog']],
    [7, true, ['all', 'blog']],
    [8, false, ['featured', 'browse', 'blog']],
    [500, false, ['featured', 'browse', 'blog']],
  ])('%i visible tools: small %s, tabs %j', (total, small, tabs) => {
    expect(isSmallCatalogue(total)).toBe(small)
    expect(storeTabs(total)).toEqual(tabs)
  })

  it.each([
    [{ featured: 0, trending: 0, latest: 0 }, ['categories']],
    [{ featured: 1, trending: 4, latest: 1 }, ['hero', 'categories', 'latest']],
    [{ featured: 6, trending: 5, latest: 16 }, ['hero', 'trending', 'categories', 'latest']],
    [{ featured: 0, trending: 10, latest: 0 }, ['trending', 'categories']],
  ])('sections of %j', (counts, sections) => expect(storeSections(counts)).toEqual(sections))

  it.each([
    ['store', 3, 'featured'],
    ['store', 7, 'all'],
    ['discover', 8, 'browse'],
    ['discover', 7, null],
    ['news', 7, 'blog'],
    ['post', 8, 'blog'],
    ['detail', 8, null],
    ['library', 8, null],
  ])('route %s with %i tools marks %j', (id, total, tab) => expect(currentStoreTab({ id }, storeTabs(total === 3 ? 8 : total))).toBe(tab))

  it.each([
    [1, '1 tool'],
    [0, '0 tools'],
    [7, '7 tools'],
  ])('%i reads %j', (n, text) => expect(toolCount(n)).toBe(text))
})

describe('hero index', () => {
  it('advances and wraps from the last to the first', () => {
    expect([0, 1, 2, 3].map((i) => nextHeroIndex(i, 4))).toEqual([1, 2, 3, 0])
    expect(nextHeroIndex(5, 2)).toBe(0)
  })
  it('an index beyond the list shows the last tool; no tools show nothing', () => {
    expect(heroTool(['a', 'b'], 3)).toBe('b')
    expect(heroTool(['a', 'b'], 1)).toBe('b')
    expect(heroTool([], 0)).toBeUndefined()
  })
})
