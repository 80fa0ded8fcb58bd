// Catalogue rows that do not have the shape the pages draw (a null title, a price as text, a category that is a
// number, a version that is a number) are left out where they enter and logged once; the rest of the store,
// discover and a product page shows.
import type { Page } from 'playwright-core'
import { beforeEach, describe, expect, it } from 'vitest'
import { devstackTables, toolRow, useAppSuite } from '../rig/suite'

const suite = useAppSuite({ devstack: true, signIn: true, unroute: true })
const tables = (name: string, body: unknown = {}) => devstackTables(suite.devstack, name, body)

const FAILED = 'Something went wrong on this page.'
// Sold, rated and boosted, so that each bad row would stand in the hero, the trending rail, the newest tools and
// the leaderboard alike.
const hot = { purchase_count: 5, review_score: 4, boost_until: '2099-01-01T00:00:00.000Z' }
const good = Array.from({ length: 9 }, (_, i) => toolRow(i + 1, hot))
const bad = [
  toolRow(90, { ...hot, title: null, slug: 'no-title' }),
  toolRow(91, { ...hot, title: 'Text Price', slug: 'text-price', price_eur: '9.99' }),
  toolRow(92, { ...hot, title: 'Odd Categories', slug: 'odd-categories', categories: [7] }),
]

beforeEach(async () => {
  await tables('reset')
  await tables('seed', {
    tools: [...good, ...bad],
    tool_versions: [
      { id: 'v1', tool_id: 't1', version: '1.1', notes: 'Second release', created_at: '2026-12-02T00:00:00.000Z' },
      { id: 'v0', tool_id: 't1', version: 100, notes: 'A version that is a number', created_at: '2026-12-01T00:00:00.000Z' },
    ],
  })
})

async function open() {
  const root = suite.root({ settings: { reduceEffects: true }, session: suite.session })
  return suite.open({ root, devstack: suite.devstack })
}

const warnings = () => suite.app!.fake.logs.filter((l) => l.message.includes('[catalogue] left out a malformed'))

/** Each bad row is logged once however many queries brought it, naming the row and not its content. */
async function expectLoggedOnce(ids: string[]) {
  await expect.poll(() => warnings().length).toBeGreaterThanOrEqual(ids.length)
  // Every query that brought a row has answered by now; a second line for the same row would have come with it.
  await new Promise((r) => setTimeout(r, 300))
  const lines = warnings().map((l) => l.message)
  for (const id of ids) expect(lines.filter((m) => m.includes(`id=${id} `)), id).toHaveLength(1)
  expect(lines.join('\n')).not.toContain('9.99')
}

const titlesIn = (page: Page, region: string) => page.getByRole('region', { name: region }).getByRole('button').allTextContents()

describe('a malformed catalogue row', () => {
  it('the store shows every section without it', async () => {
    const { page } = await open()
    await page.getByRole('region', { name: 'New on Tanvo' }).waitFor()
    await page.getByRole('region', { name: 'Trending this week' }).waitFor()
    expect(await page.getByText(FAILED).count()).toBe(0)
    const shown = [...(await titlesIn(page, 'New on Tanvo')), ...(await titlesIn(page, 'Trending this week')), ...(await titlesIn(page, 'Featured'))].join(' ')
    expect(shown).toContain('Tool 1')
    expect(shown).not.toContain('Text Price')
    expect(shown).not.toContain('Odd Categories')
    // The counts read only categories: the row whose category is a number is left out of them, the other two count.
    expect(await page.getByRole('region', { name: 'Browse by category' }).getByRole('button').allTextContents()).toEqual(['Tool11 tools'])
    await expectLoggedOnce(['t90', 't91', 't92'])
  })

  it('discover shows its rows and its search results without it', async () => {
    const { page } = await open()
    await page.getByRole('navigation', { name: 'Store' }).getByRole('button', { name: 'Browse' }).click()
    await page.getByRole('region', { name: 'Leaderboard' }).waitFor()
    await page.getByRole('region', { name: 'Latest' }).waitFor()
    expect(await page.getByText(FAILED).count()).toBe(0)
    expect((await titlesIn(page, 'Leaderboard')).join(' ')).not.toContain('Text Price')
    await page.getByRole('searchbox').fill('t')
    await page.getByRole('heading', { name: 'Results for "t" in All tools' }).waitFor()
    await page.getByRole('button', { name: /Tool 1\b/ }).first().waitFor()
    expect(await page.getByText(FAILED).count()).toBe(0)
    expect(await page.getByText('Text Price').count()).toBe(0)
    await expectLoggedOnce(['t90', 't91', 't92'])
  })

  it('a product page shows without its malformed version; the page of a malformed tool says it cannot be read', async () => {
    const { page, fake } = await open()
    await page.getByRole('region', { name: 'New on Tanvo' }).getByRole('button', { name: /Tool 1\b/ }).click()
    await page.getByRole('heading', { name: 'Tool 1', level: 1 }).waitFor()
    await page.getByText('Second release').waitFor()
    expect(await page.getByText('A version that is a number').count()).toBe(0)
    expect(await page.getByText(FAILED).count()).toBe(0)

    await expect.poll(() => fake.listenerCount('deep-link://new-url')).toBeGreaterThan(0)
    await fake.emit('deep-link://new-url', ['tanvo://detail/text-price'])
    await page.getByText('Tool not found').waitFor()
    await page.getByText("This tool's page could not be read. Please try again later.").waitFor()
    expect(await page.getByText(FAILED).count()).toBe(0)
  })
})
