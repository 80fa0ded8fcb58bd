// The store and discover pages in the built page under the launcher's policy, against the devstack's tables:
// the layout by catalogue size, the store bar, the hero on the page's own clock, the category grid into discover,
// and a search whose older answer comes late.
import type { Page } from 'playwright-core'
import { beforeEach, describe, expect, it } from 'vitest'
import { devstackTables, toolRow, useAppSuite } from '../rig/suite'

const suite = useAppSuite({ devstack: true, signIn: true, unroute: true })
const tables = (name: string, body: unknown = {}) => devstackTables(suite.devstack, name, body)

beforeEach(() => tables('reset'))

const tool = (i: number, extra: Record<string, unknown> = {}) => toolRow(i, { categories: [i % 2 ? 'game' : 'tool'], ...extra })
const tools = (n: number, from = 1, extra: Record<string, unknown> = {}) => Array.from({ length: n }, (_, i) => tool(from + i, extra))

async function open(beforeLoad?: (page: Page) => Promise<void>) {
  const root = suite.root({ settings: { reduceEffects: false }, session: suite.session })
  return (await suite.open({ root, devstack: suite.devstack, beforeLoad })).page
}

const bar = (page: Page) => page.getByRole('navigation', { name: 'Store' })

describe('store page', () => {
  it('7 visible tools: the all-tools layout and the tabs All tools and Blog; the blog rail shows articles only', async () => {
    await tables('seed', {
      tools: [...tools(7), tool(99, { unlisted_at: '2026-11-01T00:00:00.000Z' })],
      blog: [
        { id: 'u', slug: 'u', type: 'update', title: 'An update', status: 'published', created_at: '2026-12-02T00:00:00.000Z' },
        { id: 'a', slug: 'a', type: 'article', title: 'An article', status: 'published', created_at: '2026-12-01T00:00:00.000Z' },
      ],
    })
    const page = await open()
    await page.getByText('7 tools, each one reviewed before release. New tools show up here as soon as they pass.').waitFor()
    expect(await bar(page).getByRole('button').allTextContents()).toEqual(['All tools', 'Blog'])
    expect(await bar(page).getByRole('button', { name: 'All tools' }).getAttribute('aria-current')).toBe('page')
    const rail = page.getByRole('region', { name: 'From the blog' })
    expect(await rail.getByRole('heading', { level: 3 }).allTextContents()).toEqual(['An article'])
    await bar(page).getByRole('button', { name: 'Blog' }).click()
    await page.getByRole('heading', { name: 'Blog', level: 1 }).waitFor()
    expect(await bar(page).getByRole('button', { name: 'Blog' }).getAttribute('aria-current')).toBe('page')
  })

  it('the bar keeps its tabs when the catalogue can no longer be counted (offline)', async () => {
    await tables('seed', { tools: tools(8) })
    const page = await open()
    await bar(page).getByRole('button', { name: 'Featured' }).waitFor()
    await page.getByRole('navigation', { name: 'Areas' }).getByRole('button', { name: 'Library' }).click()
    await tables('fail', { table: 'tools', status: 503, message: 'unavailable' })
    await page.getByRole('navigation', { name: 'Areas' }).getByRole('button', { name: 'Store' }).click()
    await page.getByText("Can't reach Tanvo right now").first().waitFor()
    expect(await bar(page).getByRole('button').allTextContents()).toEqual(['Featured', 'Browse', 'Blog'])
  })

  it('8 visible tools: the featured layout; the hero turns every 7 s on the page clock; a category opens discover', async () => {
    const boost = { boost_until: '2099-01-01T00:00:00.000Z' }
    await tables('seed', {
      tools: [...tools(5, 1, { purchase_count: 3 }), tool(6, { ...boost, title: 'Hero A' }), tool(7, { ...boost, boost_until: '2098-01-01T00:00:00.000Z', title: 'Hero B' }), tool(8)],
    })
    const page = await open((p) => p.clock.install())
    await page.clock.runFor(1000)
    await bar(page).getByRole('button', { name: 'Featured' }).waitFor()
    expect(await bar(page).getByRole('button').allTextContents()).toEqual(['Featured', 'Browse', 'Blog'])
    const hero = page.getByRole('region', { name: 'Featured' })
    const current = () => hero.locator('[aria-current="true"]').textContent()
    await expect.poll(current).toContain('Hero A')
    expect(await page.getByRole('region', { name: 'Trending this week' }).getByRole('button').count()).toBe(5)
    await page.clock.runFor(7000)
    await expect.poll(current).toContain('Hero B')
    await page.clock.runFor(7000)
    await expect.poll(current).toContain('Hero A')

    await page.getByRole('region', { name: 'Browse by category' }).getByRole('button', { name: /^Game/ }).click()
    await page.getByRole('heading', { name: 'Discover', level: 1 }).waitFor()
    expect(await page.getByRole('button', { name: 'Filter and sort: Game' }).count()).toBe(1)
    expect(await bar(page).getByRole('button', { name: 'Browse' }).getAttribute('aria-current')).toBe('page')
  })
})

describe('discover page', () => {
  it('a late answer to an older query never replaces the newer results', async () => {
    await tables('seed', { tools: [...tools(8), tool(20, { title: 'Pixel Pad' }), tool(21, { title: 'Paint Pot' })] })
    const page = await open()
    // The search for "p" alone is held back until the one for "pi" has been answered.
    let releaseOld: () => void = () => {}
    const oldHeld = new Promise<void>((r) => (releaseOld = r))
    let oldSeen = false
    let newAnswered: () => void = () => {}
    const newDone = new Promise<void>((r) => (newAnswered = r))
    await page.route(/\/rest\/v1\/tools\?.*ilike/, async (route) => {
      const url = decodeURIComponent(route.request().url())
      if (url.includes('"%p%"')) {
        oldSeen = true
        await oldHeld
        return route.fallback()
      }
      await route.fallback()
      if (url.includes('"%pi%"')) newAnswered()
    })
    await bar(page).getByRole('button', { name: 'Browse' }).click()
    const field = page.getByRole('searchbox', { name: 'Search tools…' })
    await field.pressSequentially('pi', { delay: 50 })
    await newDone
    const results = page.getByRole('region', { name: 'Results' })
    await results.getByText('Pixel Pad', { exact: true }).waitFor()
    expect(oldSeen, 'the search for "p" went out').toBe(true)
    const oldAnswer = page.waitForResponse((r) => decodeURIComponent(r.url()).includes('"%p%"'))
    releaseOld()
    await oldAnswer
    await page.waitForTimeout(200)
    expect(await results.getByText('Paint Pot', { exact: true }).count()).toBe(0)
    expect(await results.getByRole('heading', { level: 2 }).textContent()).toBe('Results for "pi" in All tools')

    await page.getByRole('button', { name: 'Filter and sort' }).click()
    await page.getByRole('dialog', { name: 'Filter and sort' }).getByRole('button', { name: 'Newest' }).click()
    expect(await page.getByRole('button', { name: 'Filter and sort: Newest' }).count()).toBe(1)
    await page.getByRole('button', { name: 'Clear filters' }).click()
    expect(await page.getByRole('button', { name: 'Filter and sort', exact: true }).count()).toBe(1)
    expect(await field.inputValue()).toBe('pi')
  })
})
