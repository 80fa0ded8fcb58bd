// The shared life of a Chromium test file: the static server, Chromium and (optionally) a devstack with a signed-in
// session for the whole file, one app page per test, and the checks every test must pass once its page is closed.
import { rmSync } from 'node:fs'
import type { Browser } from 'playwright-core'
import { afterAll, afterEach, beforeAll, expect } from 'vitest'
import { launchChromium, openApp, startStaticServer, type AppPage } from './browser'
import { startDevstack, type Devstack } from './devstack'
import type { StaticServer } from './server'
import { devstackSession, launcherRoot } from './session'

export interface AppSuiteOptions {
  /** Start a devstack next to the server and Chromium. */
  devstack?: boolean
  /** Sign in to the devstack's demo account once, after `setup`. */
  signIn?: boolean
  /** Builds a folder to serve instead of dist/; removed with the launcher roots. */
  harness?: () => Promise<string>
  /** Runs once everything is started, before the sign-in. */
  setup?: (devstack: Devstack) => Promise<unknown>
  /** Time the start-up may take. */
  timeout?: number
  /** Drop the page's routes before closing it, so reads still in flight are not answered into a closed page. */
  unroute?: boolean
  /** Addresses outside the test server a test may reach without failing. */
  offsiteAllowed?: (url: string) => boolean
  /** Whether this test's policy violations are checked here (a test expecting some checks them itself). */
  violationsChecked?: () => boolean
  /** Runs on the test's page just before it is closed. */
  beforeClose?: (app: AppPage) => unknown
  /** Runs once the page is closed, before its checks. */
  afterClose?: () => void
  /** Runs after the page's checks, also when no page was opened. */
  after?: () => Promise<unknown>
}

export interface AppSuite {
  readonly browser: Browser
  readonly server: StaticServer
  readonly devstack: Devstack
  readonly session: object
  /** The page the current test opened, closed and checked after the test. */
  readonly app: AppPage | undefined
  /** A launcher root, removed after the file. */
  root(files?: Parameters<typeof launcherRoot>[0]): string
  /** Opens the app as this test's page. */
  open(options?: Parameters<typeof openApp>[2]): Promise<AppPage>
}

/** Posts to the devstack's table control interface; a refused call fails the caller. */
/** One row of the devstack's `tools` table: tool `i`, approved, listed, free, dated a day apart; `extra` overrides. */
export function toolRow(i: number, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id: `t${i}`,
    title: `Tool ${i}`,
    slug: `tool-${i}`,
    description: `About tool ${i}`,
    categories: ['tool'],
    platforms: ['linux'],
    tags: [],
    price_eur: 0,
    review_score: null,
    purchase_count: 0,
    cover_url: null,
    cover_meta: null,
    logo_url: null,
    age_rating: null,
    status: 'approved',
    unlisted_at: null,
    boost_until: null,
    created_at: new Date(Date.UTC(2026, 11, 1) - i * 86_400_000).toISOString(),
    ...extra,
  }
}

export async function devstackTables(devstack: Devstack, name: string, body: unknown = {}): Promise<void> {
  const res = await fetch(`${devstack.backend}/__control/tables/${name}`, { method: 'POST', body: JSON.stringify(body) })
  if (!res.ok) throw new Error(`tables ${name}: ${res.status}`)
}

export function useAppSuite(options: AppSuiteOptions = {}): AppSuite {
  let browser: Browser | undefined
  let server: StaticServer | undefined
  let devstack: Devstack | undefined
  let session: object | undefined
  let harness: string | undefined
  let app: AppPage | undefined
  const roots: string[] = []

  beforeAll(async () => {
    if (options.harness) harness = await options.harness()
    ;[server, devstack] = await Promise.all([startStaticServer(harness), options.devstack ? startDevstack() : undefined])
    // The browser sends the build's fixed addresses to this devstack even where routing does not see a request.
    browser = await launchChromium(devstack)
    if (options.setup) await options.setup(devstack!)
    if (options.signIn) session = await devstackSession(devstack!.backend)
  }, options.timeout)

  afterAll(async () => {
    await browser?.close()
    await server?.close()
    await devstack?.stop()
    for (const r of roots) rmSync(r, { recursive: true, force: true })
    if (harness) rmSync(harness, { recursive: true, force: true })
  })

  afterEach(async () => {
    if (app) {
      const { violations, offsite, page } = app
      await options.beforeClose?.(app)
      if (options.unroute) {
        await page.unrouteAll({ behavior: 'ignoreErrors' })
        await page.context().unrouteAll({ behavior: 'ignoreErrors' })
      }
      await app.close()
      app = undefined
      const checkViolations = options.violationsChecked?.() ?? true
      options.afterClose?.()
      if (checkViolations) expect(violations, 'policy violations').toEqual([])
      const allowed = options.offsiteAllowed
      expect(allowed ? offsite.filter((u) => !allowed(u)) : offsite, 'requests outside the test server').toEqual([])
    }
    await options.after?.()
  })

  return {
    get browser() {
      return browser!
    },
    get server() {
      return server!
    },
    get devstack() {
      return devstack!
    },
    get session() {
      return session!
    },
    get app() {
      return app
    },
    root(files) {
      const r = launcherRoot(files)
      roots.push(r)
      return r
    },
    async open(opts) {
      app = await openApp(browser!, server!, opts)
      return app
    },
  }
}
