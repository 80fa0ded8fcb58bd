// Debian's Chromium driven through playwright-core (never a downloaded browser). The sandbox stays on except as
// root, where Chromium cannot start with it.
import { existsSync } from 'node:fs'
import path from 'node:path'
import { chromium, type Browser, type Page } from 'playwright-core'
import { setting } from './appConfig'
import type { Devstack } from './devstack'
import { FakeLauncher, type FakeLauncherOptions } from './fakeLauncher'
import { startStaticServer, type StaticServer } from './server'

export function chromiumPath(): string {
  const candidates = [process.env.CHROMIUM, '/usr/bin/chromium']
  for (const dir of (process.env.PATH ?? '').split(':')) if (dir) candidates.push(path.join(dir, 'chromium'))
  const found = candidates.find((p) => p && existsSync(p))
  if (!found) throw new Error('chromium not found (install the Debian package chromium or set CHROMIUM)')
  return found
}

const WEB_ORIGIN = setting('TANVO_WEB_ORIGIN')
const BACKEND_URL = setting('TANVO_BACKEND_URL')
const hostPort = (url: string) => new URL(url).host

/**
 * Where the browser itself sends the build's fixed addresses of the maker's API and the hosted backend. Routing
 * does not see every request (CORS preflights, requests while a context closes), and those fixed ports belong to
 * the whole machine: a devstack or launcher run elsewhere may hold them. So they lead to this devstack's ports, or
 * nowhere.
 */
export function fixedAddressRules(devstack?: Pick<Devstack, 'api' | 'backend'>): string {
  const to = (url: string | undefined) => (url ? hostPort(url) : '~NOTFOUND')
  return `MAP ${hostPort(WEB_ORIGIN)} ${to(devstack?.api)}, MAP ${hostPort(BACKEND_URL)} ${to(devstack?.backend)}`
}

/** Chromium for the tests; pass the file's devstack so that even unrouted requests reach it. */
export async function launchChromium(devstack?: Pick<Devstack, 'api' | 'backend'>): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    args: [
      `--host-resolver-rules=${fixedAddressRules(devstack)}`,
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
}

export interface AppPage {
  page: Page
  fake: FakeLauncher
  /** Policy violations the page reported (securitypolicyviolation events). */
  violations: string[]
  /** Requests that tried to leave the test server; they were blocked. */
  offsite: string[]
  /** Entries the page sent to the maker's client-log endpoint (answered 204 here), in order. */
  clientLog: ClientLogRequest[]
  close(): Promise<void>
}

export interface ClientLogRequest {
  headers: Record<string, string>
  body: { source: string; level: string; message: string }
}

/** The client-log endpoint as the build addresses it. */
export const CLIENT_LOG_URL = setting('TANVO_WEB_ORIGIN') + '/api/client-log'
// The request's page closed or navigated away while it was handled: nobody waits for the answer any more.
const gone = () => {}
const CORS = { 'access-control-allow-origin': '*', 'access-control-allow-headers': 'content-type', 'access-control-allow-methods': 'POST' }

/**
 * Opens the built app in a fresh context with the fake launcher injected, every request outside the test
 * server's origin blocked and recorded, and policy violations collected.
 */
export async function openApp(
  browser: Browser,
  server: StaticServer,
  options: FakeLauncherOptions & { path?: string; beforeLoad?: (page: Page) => Promise<void>; devstack?: Devstack } = {},
): Promise<AppPage> {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } })
  const page = await context.newPage()
  // Below the test's own time limit, so that a wait that never ends fails naming what it waited for.
  page.setDefaultTimeout(20_000)
  const fake = new FakeLauncher(options)
  const violations: string[] = []
  const offsite: string[] = []
  const clientLog: ClientLogRequest[] = []
  await context.route('**/*', async (route) => {
    const request = route.request()
    const url = request.url()
    if (url.startsWith(server.origin + '/') || url.startsWith('data:')) return route.continue().catch(gone)
    // The page's error reports are recorded here instead of reaching the maker's API.
    if (url === CLIENT_LOG_URL) {
      if (request.method() === 'POST') {
        const headers = await request.allHeaders().catch(() => null)
        if (!headers) return
        clientLog.push({ headers, body: JSON.parse(request.postData() ?? 'null') })
      }
      return route.fulfill({ status: 204, headers: CORS }).catch(gone)
    }
    // The build's fixed addresses of the maker's API and the hosted backend, served by a devstack on OS ports.
    const ds = options.devstack
    if (ds && (url.startsWith(BACKEND_URL + '/') || url.startsWith(WEB_ORIGIN + '/'))) {
      const target = url.startsWith(BACKEND_URL + '/') ? ds.backend + url.slice(BACKEND_URL.length) : ds.api + url.slice(WEB_ORIGIN.length)
      let response: Awaited<ReturnType<typeof route.fetch>>
      try {
        response = await route.fetch({ url: target, maxRedirects: 0 })
      } catch {
        return route.abort('connectionrefused').catch(gone)
      }
      return route.fulfill({ response }).catch(gone)
    }
    offsite.push(url)
    return route.abort('blockedbyclient').catch(gone)
  })
  await page.exposeBinding('__tanvoPolicyViolation', (_s, text: string) => void violations.push(text))
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      const report = (window as unknown as { __tanvoPolicyViolation: (t: string) => void }).__tanvoPolicyViolation
      void report(`${e.violatedDirective} blocked ${e.blockedURI || 'inline'} (${e.sourceFile}:${e.lineNumber})`)
    })
  })
  await fake.attach(page)
  await options.beforeLoad?.(page)
  await page.goto(server.origin + (options.path ?? '/'))
  return {
    page,
    fake,
    violations,
    offsite,
    clientLog,
    async close() {
      await context.close()
      fake.close()
    },
  }
}

export { startStaticServer }
