// Loading and failure are not "empty": the store, discover and a product page in the built page against the
// devstack's tables while their answers are held back. Before the catalogue answers, no "0 tools" and no "?"
// avatar; a request the server never answers ends at the time limit with the failure state and its retry.
import type { Page, Route } from 'playwright-core'
import { beforeEach, describe, expect, it } from 'vitest'
import { devstackTables, toolRow, useAppSuite } from '../rig/suite'

const suite = useAppSuite({ devstack: true, signIn: true, unroute: true })
const tables = (name: string, body: unknown = {}) => devstackTables(suite.devstack, name, body)

// The request time limit of the backend client (lib/timedFetch.ts).
const TIME_LIMIT_MS = 15_000
const UNREACHABLE = "Can't reach Tanvo right now"

const tool = (i: number) => toolRow(i)

beforeEach(async () => {
  await tables('reset')
  await tables('seed', { tools: [1, 2, 3].map(tool) })
})

/** Holds every read of the hosted tables until the returned function is called (never, when it is not). */
async function holdTables(page: Page): Promise<{ release: () => void; held: () => number }> {
  let release: () => void = () => {}
  const gate = new Promise<void>((r) => (release = r))
  let count = 0
  await page.route(/\/rest\/v1\//, async (route: Route) => {
    count++
    await gate
    await route.fallback().catch(() => {})
  })
  return { release, held: () => count }
}

// Records whether a text ever stood in the document, however briefly.
const watchFor = (texts: string[]) => `
  window.__seen = {};
  new MutationObserver(() => {
    const t = document.body ? document.body.innerText : '';
    for (const s of ${JSON.stringify(texts)}) if (t.includes(s)) window.__seen[s] = true;
  }).observe(document, { subtree: true, childList: true, characterData: true });`

async function open(beforeLoad: (page: Page) => Promise<void>) {
  const root = suite.root({ session: suite.session })
  return (await suite.open({ root, devstack: suite.devstack, beforeLoad })).page
}

const account = (page: Page) => page.getByRole('button', { name: 'Account' })

describe('while the catalogue has not answered', () => {
  it('the store shows its loading state: no "0 tools", no "?" avatar, then the catalogue', async () => {
    let hold: Awaited<ReturnType<typeof holdTables>> | undefined
    const page = await open(async (p) => {
      await p.addInitScript(watchFor(['0 tools', 'No tools yet', UNREACHABLE]))
      hold = await holdTables(p)
    })
    await page.getByRole('status').filter({ hasText: 'Loading the store…' }).waitFor()
    await expect.poll(() => hold!.held()).toBeGreaterThan(0)
    await page.waitForTimeout(1000)
    expect(await account(page).textContent()).not.toContain('?')
    expect(await page.getByRole('navigation', { name: 'Store' }).getByRole('button').count()).toBe(0)
    hold!.release()
    await page.getByText('3 tools, each one reviewed before release. New tools show up here as soon as they pass.').waitFor()
    expect(await page.evaluate(() => (window as unknown as { __seen: Record<string, boolean> }).__seen)).toEqual({})
  })
})

describe('a request the server never answers', () => {
  const bar = (page: Page) => page.getByRole('navigation', { name: 'Store' })
  const latest = (page: Page) => page.getByRole('region', { name: 'New on Tanvo' })
  it.each<[string, ((page: Page) => Promise<void>) | null, (page: Page) => Promise<unknown>]>([
    ['the store', null, (page) => latest(page).waitFor()],
    ['discover', (page) => bar(page).getByRole('button', { name: 'Browse' }).click(), (page) => page.getByRole('region', { name: 'Latest' }).waitFor()],
    ['a product page', (page) => latest(page).getByRole('button', { name: /Tool 2/ }).first().click(), (page) => page.getByRole('heading', { name: 'Tool 2', level: 1 }).waitFor()],
  ])('%s ends at the time limit with the failure state; "Try again" loads it', async (_name, go, loaded) => {
    await tables('seed', { tools: [1, 2, 3, 4, 5, 6, 7, 8].map(tool) })
    let hold: Awaited<ReturnType<typeof holdTables>> | undefined
    const page = await open(async (p) => {
      await p.clock.install()
      if (!go) hold = await holdTables(p)
    })
    if (go) {
      // The store loads; from the next page on the tables stay silent.
      await latest(page).waitFor()
      hold = await holdTables(page)
      await go(page)
    }
    await expect.poll(() => hold!.held()).toBeGreaterThan(0)
    await page.clock.runFor(TIME_LIMIT_MS - 1000)
    expect(await page.getByText(UNREACHABLE).count()).toBe(0)
    await page.clock.runFor(2000)
    await page.getByText(UNREACHABLE).waitFor()
    expect(await page.getByText('Tool not found').count()).toBe(0)
    await page.unroute(/\/rest\/v1\//)
    hold!.release()
    await page.getByRole('button', { name: 'Try again' }).click()
    await loaded(page)
    expect(await page.getByText(UNREACHABLE).count()).toBe(0)
  })
})

describe('a slow start', () => {
  /** The demo user's page whose user check gets no answer until `answer` is called; the store has loaded. */
  async function openUnchecked(): Promise<{ page: Page; answer: () => void }> {
    const userId = (suite.session as { user: { id: string } }).user.id
    await tables('seed', { users: [{ id: userId, username: 'demo', role: 'user', avatar_url: null }] })
    let refuse = true
    const page = await open(async (p) => {
      await p.route(/\/auth\/v1\/user/, (route) => (refuse ? route.abort('connectionrefused') : route.fallback()))
    })
    await page.getByText('3 tools,', { exact: false }).waitFor()
    await expect.poll(() => account(page).getAttribute('title')).toBe('Account')
    return { page, answer: () => (refuse = false) }
  }

  it('the avatar follows the signed-in user: no "?" while the user check got no answer, the name once Settings has it', async () => {
    const { page, answer } = await openUnchecked()
    expect((await account(page).textContent())?.trim()).toBe('')
    answer()
    await account(page).click()
    const settings = page.getByRole('dialog', { name: 'Settings' })
    await settings.getByText('demo', { exact: true }).waitFor()
    await page.keyboard.press('Escape')
    await expect.poll(() => account(page).textContent()).toBe('D')
    expect(await account(page).getAttribute('title')).toBe('demo')
  })

  it('the header asks again when the window comes back', async () => {
    const { page, answer } = await openUnchecked()
    answer()
    await page.evaluate(() => window.dispatchEvent(new Event('focus')))
    await expect.poll(() => account(page).textContent()).toBe('D')
  })
})
