// A launcher started while the hosted backend cannot answer, with a stored session whose token is due for a refresh
// (any start more than an hour after the last). The stored user stays signed in: the library's snapshot shows
// without waiting for the backend and the sign-in screen never shows; once the backend answers again the client's
// own refresh goes through. A second factor that this session passed stays passed, one it did not pass is asked for.
// Only a refresh token the backend refuses signs out.
//
// The page's clock is paused from the start, so "at once" means without any clock time at all; the client's retries
// and its refresh timer then run on that clock, stepped here.
import { readFileSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import path from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
// @ts-expect-error the devstack is plain JavaScript without typings
import { DEMO_CATALOGUE } from '../../../devstack/lib/demo-catalogue.js'
import type { AppPage } from '../rig/browser'
import type { Devstack } from '../rig/devstack'
import { DEMO_USER } from '../rig/devstackAccount'
import { devstackSession } from '../rig/session'
import { startSilentServer } from '../rig/silentServer'
import { useAppSuite } from '../rig/suite'

const suite = useAppSuite({
  devstack: true,
  unroute: true,
  setup: (devstack) => fetch(`${devstack.backend}/__control/tables/seed`, { method: 'POST', body: JSON.stringify(DEMO_CATALOGUE) }),
  after: () => suite.devstack.control('reset'),
})

const SIGN_IN = 'Sign in with your Tanvo account.'
const UNREACHABLE = "Can't reach Tanvo right now. Check your connection and try again."
const installed = [{ tool_id: 'hello-tanvo', version: '1.0.0', size_bytes: 4096, install_dir: '/t/hello-tanvo/1.0.0/install', installed_at: 1, files: [] }]
type Stored = { access_token: string; refresh_token: string; expires_at: number; user: { id: string } }
type Account = { email: string; password: string }

const signIn = (account: Account = DEMO_USER) => devstackSession(suite.devstack.backend, account) as Promise<Stored>
/** What `issue` gets from the backend comes with an access token that expired an hour ago; its refresh token is good. */
async function whileTokensExpire<T>(issue: () => Promise<T>): Promise<T> {
  await suite.devstack.control('ttl', { seconds: -3600 })
  try {
    return await issue()
  } finally {
    await suite.devstack.control('ttl', { seconds: 3600 })
  }
}
const storedSession = (a: AppPage) => {
  const auth = JSON.parse(readFileSync(path.join(a.fake.dataDir, 'auth.json'), 'utf8')) as { session?: string }
  return auth.session ? (JSON.parse(auth.session) as Stored) : undefined
}
const writeSession = (root: string, session: object) => writeFileSync(path.join(root, 'data', 'auth.json'), JSON.stringify({ session: JSON.stringify(session) }))

/** An address on loopback where nothing listens: every connection is refused at once. */
async function refusingOrigin(): Promise<string> {
  const server = createServer()
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  const { port } = server.address() as { port: number }
  await new Promise((r) => server.close(r))
  return `http://127.0.0.1:${port}`
}

/** Records, from before the first paint, whether the sign-in screen ever showed. */
async function watchForSignIn(page: Page) {
  await page.addInitScript((text) => {
    const w = window as unknown as { __signInShown: boolean }
    w.__signInShown = false
    const check = () => void (document.body?.innerText.includes(text) && (w.__signInShown = true))
    new MutationObserver(check).observe(document, { subtree: true, childList: true, characterData: true })
  }, SIGN_IN)
}
const signInShown = (a: AppPage) => a.page.evaluate(() => (window as unknown as { __signInShown: boolean }).__signInShown)

type Opened = AppPage & { refreshes: { sent: number; ended: number }; target: Devstack }

/** Opens the page with the backend (and the maker's API) at `where`, the page's clock paused from the start. */
async function openAt(root: string, where: { api: string; backend: string }): Promise<Opened> {
  // Read per request: a test moves it to bring the backend back.
  const target: Devstack = Object.assign(Object.create(suite.devstack) as Devstack, where)
  const a = await suite.open({
    root,
    devstack: target,
    script: { list_manifests: installed },
    beforeLoad: async (page) => {
      await watchForSignIn(page)
      await page.clock.install()
      await page.clock.pauseAt(Date.now() + 1000)
    },
  })
  const refreshes = { sent: 0, ended: 0 }
  const isRefresh = (url: string) => url.includes('grant_type=refresh_token')
  a.page.on('request', (r) => void (isRefresh(r.url()) && r.method() === 'POST' && refreshes.sent++))
  a.page.on('requestfinished', (r) => void (isRefresh(r.url()) && r.method() === 'POST' && refreshes.ended++))
  a.page.on('requestfailed', (r) => void (isRefresh(r.url()) && r.method() === 'POST' && refreshes.ended++))
  return Object.assign(a, { refreshes, target })
}

// The page's clock runs in steps, each a round trip to the page, so that what a timer starts (a request) goes on in
// between, as it would while time passes.
const STEP_MS = 500
/** Runs the page's clock until `done` holds. */
async function runClockUntil(page: Page, done: () => boolean | Promise<boolean>, what: string, maxMs = 180_000) {
  for (let ran = 0; ran <= maxMs; ran += STEP_MS) {
    if (await done()) return
    await page.clock.runFor(STEP_MS)
  }
  throw new Error(`${what}: not within ${maxMs} ms of page time`)
}
/** Runs the page's clock for `ms`. */
async function runClock(page: Page, ms: number) {
  for (let ran = 0; ran < ms; ran += STEP_MS) await page.clock.runFor(STEP_MS)
}
/** Lets the client's first round of refresh tries run out while nothing answers (its retries stop within 30 s). */
async function firstRoundFails(a: Opened) {
  await runClockUntil(a.page, () => a.refreshes.sent > 0, 'a refresh tried', 5_000)
  await runClock(a.page, 35_000)
  await runClockUntil(a.page, () => a.refreshes.ended === a.refreshes.sent, 'the tries ended', 20_000)
}
const backendBack = (a: Opened) => Object.assign(a.target, { api: suite.devstack.api, backend: suite.devstack.backend })

const sidebar = (a: AppPage) => a.page.getByRole('complementary', { name: 'Your library' })
const rowNames = (a: AppPage, group: string) =>
  sidebar(a).getByRole('list', { name: group, exact: true }).getByRole('button').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')))

/** A launcher root of the demo user holding the library's snapshot from an earlier, online start. */
async function rootWithSnapshot(): Promise<string> {
  const root = suite.root({ settings: {}, session: await devstackSession(suite.devstack.backend) })
  const online = await suite.open({ root, devstack: suite.devstack, script: { list_manifests: installed } })
  await online.page.getByRole('navigation', { name: 'Areas' }).getByRole('button', { name: 'Library' }).click()
  await expect.poll(() => rowNames(online, 'Not installed')).toEqual(['Old Notes', 'Demo Sketch'])
  await expect.poll(() => online.fake.callsOf('plugin:sql|execute').some((c) => String(c.args.query).startsWith('INSERT OR REPLACE INTO cache'))).toBe(true)
  await online.close()
  return root
}

describe('started offline with a token due for a refresh', () => {
  it.each<[string, () => Promise<{ origin: string; requests: () => number; close: () => Promise<void> }>]>([
    ['refused', async () => ({ origin: await refusingOrigin(), requests: () => 0, close: async () => {} })],
    [
      'silent',
      async () => {
        const s = await startSilentServer()
        return { origin: s.origin, requests: () => s.requests, close: () => s.close() }
      },
    ],
  ])('backend %s: signed in with the snapshot at once, never the sign-in screen; the refresh goes through once it answers', async (how, backend) => {
    const root = await rootWithSnapshot()
    const due = await whileTokensExpire(() => signIn())
    writeSession(root, due)
    const down = await backend()
    try {
      const a = await openAt(root, { api: down.origin, backend: down.origin })
      // No clock time passes: the stored user and the snapshot need no answer.
      await a.page.getByRole('button', { name: 'Settings' }).waitFor()
      await a.page.getByRole('navigation', { name: 'Areas' }).getByRole('button', { name: 'Library' }).click()
      await expect.poll(() => rowNames(a, 'Installed')).toEqual(['Hello Tanvo'])
      expect(await rowNames(a, 'Not installed')).toEqual(['Old Notes', 'Demo Sketch'])

      await firstRoundFails(a)
      if (how === 'silent') expect(down.requests()).toBeGreaterThan(0)
      const triedOffline = a.refreshes.sent
      expect(storedSession(a)?.refresh_token).toBe(due.refresh_token)
      expect(await a.page.getByRole('button', { name: 'Settings' }).count()).toBe(1)
      // What needs a renewed token says that the backend cannot be reached, not that the session expired.
      await a.page.getByRole('button', { name: 'Cart', exact: true }).click()
      const cart = a.page.getByRole('complementary', { name: 'Cart' })
      await cart.getByText(UNREACHABLE).waitFor()
      expect(await a.page.getByText('Session expired. Please sign in again.').count()).toBe(0)
      await a.page.keyboard.press('Escape')

      // The backend answers again: the client's own next try renews the token.
      backendBack(a)
      await runClockUntil(a.page, () => storedSession(a)?.refresh_token !== due.refresh_token, 'the refresh')
      expect(a.refreshes.sent).toBeGreaterThan(triedOffline)
      expect(storedSession(a)!.user.id).toBe(due.user.id)
      expect(storedSession(a)!.expires_at * 1000).toBeGreaterThan(Date.now())
      expect(await a.page.getByRole('button', { name: 'Settings' }).count()).toBe(1)
      expect(await signInShown(a), 'the sign-in screen showed').toBe(false)
    } finally {
      await down.close()
    }
  }, 60_000)

  // The backend forgets its sessions (as after a revocation): the refresh token is refused, at start or once the
  // backend answers again after an offline start. Nothing of that user stays for the next: no device token.
  it.each<[string, boolean]>([
    ['when the backend answers at start', false],
    ['when the backend answers again after an offline start', true],
  ])('a refresh token the backend refuses signs out %s: the sign-in screen, the session and the device token gone', async (_name, offlineFirst) => {
    const due = await whileTokensExpire(() => signIn())
    await suite.devstack.control('forget')
    const down = await refusingOrigin()
    const a = await openAt(suite.root({ settings: {}, session: due }), offlineFirst ? { api: down, backend: down } : suite.devstack)
    if (offlineFirst) {
      await a.page.getByRole('button', { name: 'Settings' }).waitFor()
      await firstRoundFails(a)
      backendBack(a)
      await runClockUntil(a.page, async () => (await a.page.getByText(SIGN_IN).count()) === 1, 'the sign-in screen')
    }
    await a.page.getByText(SIGN_IN).waitFor()
    expect(storedSession(a)).toBeUndefined()
    expect(await a.page.getByRole('button', { name: 'Settings' }).count()).toBe(0)
    await expect.poll(() => JSON.parse(readFileSync(path.join(a.fake.dataDir, 'device.json'), 'utf8'))).toEqual({})
  }, 60_000)
})

describe('started offline with a token due for a refresh, the account having a second factor', () => {
  const api = (p: string, token: string, body: unknown) =>
    fetch(`${suite.devstack.backend}/auth/v1${p}`, {
      method: 'POST',
      headers: { apikey: 'devstack-publishable-key', authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      body: JSON.stringify(body),
    }).then(async (r) => {
      if (!r.ok) throw new Error(`${p}: ${r.status}`)
      return (await r.json()) as Record<string, unknown>
    })
  /** Adds a verified authenticator to `account` through `session`; gives the session that passed it (aal2). */
  async function addFactor(account: Account, session: Stored): Promise<Stored> {
    const { id } = (await api('/factors', session.access_token, { factor_type: 'totp', friendly_name: account.email })) as { id: string }
    const [factor] = await suite.devstack.control<Array<{ secret: string }>>('factors', account)
    const { code } = await suite.devstack.control<{ code: string }>('totp', { secret: factor!.secret })
    const challenge = (await api(`/factors/${id}/challenge`, session.access_token, {})) as { id: string }
    return (await api(`/factors/${id}/verify`, session.access_token, { challenge_id: challenge.id, code })) as unknown as Stored
  }
  const prompt = (a: AppPage) => a.page.getByRole('heading', { name: 'Two-factor authentication' })

  it.each<[string, boolean]>([
    ['a session that passed it: the application at once, never the code prompt', true],
    ['a session that did not pass it: the code prompt at once, not the application', false],
  ])('%s', async (_name, passed) => {
    const account = { email: passed ? 'passed@example.test' : 'not-passed@example.test', password: 'pw-factor-1' }
    await suite.devstack.control('user', account)
    const first = await signIn(account)
    const due = await whileTokensExpire(async () => {
      const verified = await addFactor(account, first)
      return passed ? verified : signIn(account)
    })
    const down = await refusingOrigin()
    const a = await openAt(suite.root({ settings: {}, session: due, device: {} }), { api: down, backend: down })
    await (passed ? a.page.getByRole('button', { name: 'Settings' }) : prompt(a)).waitFor()
    await firstRoundFails(a)
    expect(await prompt(a).count()).toBe(passed ? 0 : 1)
    expect(await a.page.getByRole('button', { name: 'Settings' }).count()).toBe(passed ? 1 : 0)
    if (!passed) {
      // A code cannot be checked without the backend, and the prompt says so.
      await a.page.getByLabel('Authentication code').fill('123456')
      await a.page.getByRole('button', { name: 'Verify' }).click()
      await a.page.getByText(UNREACHABLE).waitFor()
    }
    expect(await signInShown(a), 'the sign-in screen showed').toBe(false)
  }, 60_000)

  it('a factor added elsewhere since this session last asked: the application offline, the code prompt once the backend answers', async () => {
    const account = { email: 'later@example.test', password: 'pw-factor-2' }
    await suite.devstack.control('user', account)
    const due = await whileTokensExpire(() => signIn(account))
    // Another device of the account sets up an authenticator meanwhile; this session does not know of it.
    await addFactor(account, await signIn(account))
    const down = await refusingOrigin()
    const a = await openAt(suite.root({ settings: {}, session: due, device: {} }), { api: down, backend: down })
    await a.page.getByRole('button', { name: 'Settings' }).waitFor()
    await firstRoundFails(a)
    expect(await prompt(a).count()).toBe(0)
    backendBack(a)
    await runClockUntil(a.page, async () => (await prompt(a).count()) === 1, 'the code prompt')
    expect(await a.page.getByRole('button', { name: 'Settings' }).count()).toBe(0)
  }, 60_000)
})
