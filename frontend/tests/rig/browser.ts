// Debian's Chromium driven through playwright-core (never a downloaded browser). The sandbox stays on except as
// root, where Chromium cannot start with it.
import { existsSync } from 'node:fs'
import path from 'node:path'
import { chromium, type Browser, type Page } from 'playwright-core'
import { FakeLauncher, type FakeLauncherOptions } from './fakeLauncher'
import { startStaticServer, type StaticServer } from './server'

export function chromiumPath(): string {
  const candidates = [process.env.CHROMIUM, '/usr/bin/chromium']
  for (const dir of (process.env.PATH ?? '').split(':')) if (dir) candidates.push(path.join(dir, 'chromium'))
  const found = candidates.find((p) => p && existsSync(p))
  if (!found) throw new Error('chromium not found (install the Debian package chromium or set CHROMIUM)')
  return found
}

export async function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    args: [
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
  close(): Promise<void>
}

/**
 * Opens the built app in a fresh context with the fake launcher injected, every request outside the test
 * server's origin blocked and recorded, and policy violations collected.
 */
export async function openApp(
  browser: Browser,
  server: StaticServer,
  options: FakeLauncherOptions & { path?: string } = {},
): Promise<AppPage> {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } })
  const page = await context.newPage()
  const fake = new FakeLauncher(options)
  const violations: string[] = []
  const offsite: string[] = []
  await context.route('**/*', (route) => {
    const url = route.request().url()
    if (url.startsWith(server.origin + '/') || url.startsWith('data:')) return route.continue()
    offsite.push(url)
    return route.abort('blockedbyclient')
  })
  await page.exposeBinding('__tanvoPolicyViolation', (_s, text: string) => void violations.push(text))
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      const report = (window as unknown as { __tanvoPolicyViolation: (t: string) => void }).__tanvoPolicyViolation
      void report(`${e.violatedDirective} blocked ${e.blockedURI || 'inline'} (${e.sourceFile}:${e.lineNumber})`)
    })
  })
  await fake.attach(page)
  await page.goto(server.origin + (options.path ?? '/'))
  return {
    page,
    fake,
    violations,
    offsite,
    async close() {
      await context.close()
      fake.close()
    },
  }
}

export { startStaticServer }
