// The application shell in Chromium under the launcher's policy: start-up order, header and panels, reduced
// effects, error reports and the launcher update overlay.
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { describe, expect, it, onTestFinished } from 'vitest'
import type { AppPage } from '../rig/browser'
import { devstackTables, toolRow, useAppSuite } from '../rig/suite'

const suite = useAppSuite({
  devstack: true,
  signIn: true,
  beforeClose: (app) => {
    // The stored session's tokens never reach the launcher's log or an error report.
    const tokens = suite.session as { access_token: string; refresh_token: string }
    const written = JSON.stringify(app.clientLog) + JSON.stringify(app.fake.logs)
    expect(written.includes(tokens.access_token) || written.includes(tokens.refresh_token), 'a token in logs or reports').toBe(false)
  },
})

/** A signed-in launcher whose settings.json already holds `settings`. */
function rootWithSettings(settings: Record<string, unknown> = {}): string {
  return suite.root({ settings, session: suite.session })
}

async function open(options: Parameters<typeof suite.open>[0] = {}) {
  const app = await suite.open({ root: rootWithSettings(), devstack: suite.devstack, ...options })
  await app.page.getByRole('button', { name: 'Settings' }).waitFor()
  return app
}

const update = { rid: 41, currentVersion: '0.2.36', version: '0.3.0', date: null, body: 'Security fixes' }

describe('start-up', () => {
  it('sets up the client log first, then checks GPU rendering through it', async () => {
    const { fake } = await open()
    expect(fake.calls[0]).toMatchObject({ cmd: 'plugin:store|load', args: { path: 'settings.json' } })
    await expect.poll(() => fake.logs.map((l) => l.message).findIndex((m) => m.startsWith('[render] '))).toBeGreaterThan(0)
    expect(fake.logs[0]).toEqual({ level: 3, message: 'Logger initialized' })
    expect(fake.logs.find((l) => l.message.startsWith('[render] '))?.level).toBe(4)
  })

  it('shows the header with the store area current and no panel open', async () => {
    const { page } = await open()
    const areas = page.getByRole('navigation', { name: 'Areas' })
    await expect.poll(() => areas.getByRole('button', { name: 'Store' }).getAttribute('aria-current')).toBe('page')
    expect(await page.getByRole('dialog').count()).toBe(0)
    expect(await page.getByRole('button', { name: 'Search apps, games and your library' }).textContent()).toContain('Ctrl K')
  })
})

describe('header and panels', () => {
  it('Ctrl+K and Meta+K open the search with the focus in its input', async () => {
    const { page } = await open()
    for (const keys of ['Control+k', 'Meta+K', 'Control+Shift+K']) {
      await page.keyboard.press(keys)
      const input = page.getByRole('dialog', { name: 'Search' }).getByRole('combobox')
      await expect.poll(() => input.evaluate((el) => el === document.activeElement)).toBe(true)
      await page.keyboard.press('Escape')
      await expect.poll(() => page.getByRole('dialog', { name: 'Search' }).count()).toBe(0)
    }
  })

  it('opens and toggles panels from the header; Escape, Close and the backdrop close them', async () => {
    const { page } = await open()
    const settingsDialog = page.getByRole('dialog', { name: 'Settings' })
    await page.getByRole('button', { name: 'Settings' }).click()
    await settingsDialog.waitFor()
    await settingsDialog.getByRole('button', { name: 'Close' }).click()
    await expect.poll(() => settingsDialog.count()).toBe(0)
    await page.getByRole('button', { name: 'Account' }).click()
    await settingsDialog.waitFor()
    await page.keyboard.press('Escape')
    await expect.poll(() => settingsDialog.count()).toBe(0)

    await page.getByRole('button', { name: 'Downloads' }).click()
    const downloads = page.getByRole('dialog', { name: 'Downloads' })
    await downloads.waitFor()
    expect(await page.getByRole('button', { name: 'Downloads' }).getAttribute('aria-expanded')).toBe('true')
    await page.getByRole('button', { name: 'Cart' }).click()
    expect(await downloads.count()).toBe(0)
    await page.getByRole('complementary', { name: 'Cart' }).waitFor()
    await page.mouse.click(100, 400)
    await expect.poll(() => page.getByRole('complementary', { name: 'Cart' }).count()).toBe(0)
  })

  it('the window buttons drive the window', async () => {
    const { page, fake } = await open()
    // A resize the launcher reports before the buttons listen would go unheard.
    await expect.poll(() => fake.listenerCount('window://resized')).toBeGreaterThan(0)
    await page.getByRole('button', { name: 'Maximize' }).click()
    // A click returns once dispatched; the window command reaches the launcher after it.
    await expect.poll(() => fake.window.maximized).toBe(true)
    await fake.emit('window://resized', { width: 1920, height: 1080 })
    await page.getByRole('button', { name: 'Restore' }).waitFor()
    await page.getByRole('button', { name: 'Minimize' }).click()
    await expect.poll(() => fake.window.minimized).toBe(true)
    await page.getByRole('button', { name: 'Close' }).click()
    await expect.poll(() => fake.window.visible).toBe(false)
  })
})

describe('the minimum window width', () => {
  // The launcher's window cannot be narrower than this (src/lib.cpp).
  const MIN_WIDTH = 900
  /** Elements of the header, the store bar and the page that reach past the window's right edge, and horizontal scrolling. */
  const outside = (a: AppPage) =>
    a.page.evaluate(() => {
      const width = document.documentElement.clientWidth
      const out: string[] = []
      for (const el of document.querySelectorAll('header *, nav *, main *')) {
        const r = el.getBoundingClientRect()
        if (r.width === 0 || r.height === 0) continue
        // Inside a box that cuts off its overflow (a carousel, a truncated title) nothing is seen outside.
        let clipped = false
        for (let p = el.parentElement; p && !clipped; p = p.parentElement) clipped = p.tagName !== 'BODY' && getComputedStyle(p).overflowX !== 'visible' && p.getBoundingClientRect().right <= width + 0.5
        if (!clipped && r.right > width + 0.5) out.push(`${el.tagName.toLowerCase()} "${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim().slice(0, 30)}" right=${Math.round(r.right)}`)
      }
      const main = document.querySelector('main')
      if (main && main.scrollWidth > main.clientWidth) out.push(`main scrolls sideways (${main.scrollWidth} > ${main.clientWidth})`)
      if (document.documentElement.scrollWidth > width) out.push(`page scrolls sideways (${document.documentElement.scrollWidth} > ${width})`)
      return out
    })

  it('holds the header, the store bar and each page inside the window, the window buttons included', async () => {
    // A catalogue big enough for the featured layout, with the hero, the rails and the leaderboard.
    const hot = { purchase_count: 3, review_score: 4, boost_until: '2099-01-01T00:00:00.000Z', title: 'A tool with a rather long name for its tile' }
    await devstackTables(suite.devstack, 'seed', { tools: Array.from({ length: 9 }, (_, i) => toolRow(i + 1, { ...hot, slug: `tool-${i + 1}` })) })
    onTestFinished(() => devstackTables(suite.devstack, 'reset'))
    const a = await open({ script: { list_manifests: [] } })
    await a.page.setViewportSize({ width: MIN_WIDTH, height: 640 })
    const close = a.page.getByRole('button', { name: 'Close' })
    const box = (await close.boundingBox())!
    expect(box.x + box.width).toBeLessThanOrEqual(MIN_WIDTH)
    expect(await outside(a)).toEqual([])
    await a.page.getByRole('navigation', { name: 'Store' }).getByRole('button').first().waitFor()
    await a.page.getByRole('region', { name: 'New on Tanvo' }).waitFor()
    expect(await outside(a), 'store').toEqual([])
    for (const [area, button, shown] of [
      ['Store', 'Browse', 'Leaderboard'],
      ['Areas', 'Library', null],
      ['Areas', 'Store', 'New on Tanvo'],
    ] as const) {
      await a.page.getByRole('navigation', { name: area }).getByRole('button', { name: button }).click()
      if (shown) await a.page.getByRole('region', { name: shown }).waitFor()
      else await a.page.getByText('No tools yet').waitFor()
      expect(await outside(a), `${area} ${button}`).toEqual([])
    }
    await a.page.getByRole('region', { name: 'New on Tanvo' }).getByRole('button').first().click()
    await a.page.getByRole('heading', { level: 1 }).waitFor()
    expect(await outside(a), 'product page').toEqual([])
  })
})

describe('visual effects', () => {
  const reduced = (a: AppPage) => a.page.evaluate(() => document.documentElement.classList.contains('effects-reduced'))

  it('follows the system wish for reduced motion while running', async () => {
    const a = await open()
    await expect.poll(() => a.fake.callsOf('plugin:store|get').some((c) => c.args.key === 'reduceEffects')).toBe(true)
    expect(await reduced(a)).toBe(false)
    await a.page.emulateMedia({ reducedMotion: 'reduce' })
    await expect.poll(() => reduced(a)).toBe(true)
    await a.page.emulateMedia({ reducedMotion: 'no-preference' })
    await expect.poll(() => reduced(a)).toBe(false)
  })

  it('a stored false keeps effects on although the system prefers reduced motion', async () => {
    const a = await open({ root: rootWithSettings({ reduceEffects: false }), beforeLoad: (p) => p.emulateMedia({ reducedMotion: 'reduce' }) })
    await expect.poll(() => a.fake.callsOf('plugin:store|get').some((c) => c.args.key === 'reduceEffects')).toBe(true)
    await new Promise((r) => setTimeout(r, 100))
    expect(await reduced(a)).toBe(false)
  })
})

describe('error reports', () => {
  it('an unhandled rejection reaches the client log without credentials', async () => {
    const { page, clientLog } = await open()
    await page.evaluate(() => {
      const e = new TypeError('the cart went away')
      e.stack = 'TypeError: the cart went away\n    at refresh (cart.ts:3:9)'
      void Promise.reject(e)
    })
    await expect.poll(() => clientLog.find((r) => r.body.message.startsWith('Unhandled'))).toBeTruthy()
    const sent = clientLog.find((r) => r.body.message.startsWith('Unhandled'))!
    expect(sent.body).toEqual({
      source: 'launcher',
      level: 'error',
      message: 'Unhandled Promise Rejection: TypeError: the cart went away\nTypeError: the cart went away\n    at refresh (cart.ts:3:9)',
    })
    expect(sent.headers['content-type']).toBe('application/json')
    expect(sent.headers.authorization).toBeUndefined()
    expect(sent.headers['x-tanvo-device']).toBeUndefined()
    expect(sent.headers.cookie).toBeUndefined()
  })

  it('backend records are sent, console calls and uncaught errors too, secrets redacted', async () => {
    const { page, fake, clientLog } = await open()
    await fake.emit('log://log', { level: 4, message: 'netguard: ping timed out' })
    await fake.emit('log://log', { level: 3, message: 'an info record' })
    await page.evaluate(() => {
      console.warn('pairing', { status: 409 }, 2)
      console.error('sign-in failed for tanvo://auth/callback?code=s3cr3t')
      setTimeout(() => {
        throw new Error('late failure')
      })
    })
    const messages = () => clientLog.map((r) => `${r.body.level} ${r.body.message}`)
    await expect.poll(() => messages().some((m) => m.startsWith('error Uncaught: Uncaught Error: late failure @ '))).toBe(true)
    expect(messages()).toEqual(
      expect.arrayContaining([
        'warn netguard: ping timed out',
        'warn an info record',
        'warn pairing {"status":409} 2',
        'error sign-in failed for tanvo://auth/callback?code=[redacted]',
      ]),
    )
    expect(fake.logs.map((l) => l.message).join('\n')).not.toContain('s3cr3t')
  })

  it('with reports off nothing is sent but the launcher log still gets everything', async () => {
    const { page, fake, clientLog } = await open({ root: rootWithSettings({ sendErrorReports: false }) })
    await page.evaluate(() => void Promise.reject(new Error('quiet')))
    await expect.poll(() => fake.logs.some((l) => l.message.startsWith('Unhandled Promise Rejection: Error: quiet'))).toBe(true)
    await fake.emit('log://log', { level: 5, message: 'backend broke' })
    await new Promise((r) => setTimeout(r, 200))
    expect(clientLog).toEqual([])
  })
})

describe('launcher update overlay', () => {
  const overlay = (a: AppPage) => a.page.getByRole('alertdialog', { name: 'Launcher update' })

  it('counts down under a controlled clock and installs once at 0', async () => {
    const a = await open({
      script: { 'plugin:updater|check': update, 'plugin:updater|download_and_install': null },
      beforeLoad: (p) => p.clock.install(),
    })
    await overlay(a).getByText('Tanvo Launcher 0.3.0 is ready').waitFor()
    await overlay(a).getByText('It installs in 10 seconds and restarts the launcher. Postpone waits a day.').waitFor()
    // From here on only runFor moves the countdown: a loaded machine may have let a tick pass since the text above.
    await a.page.clock.pauseAt((await a.page.evaluate(() => Date.now())) + 500)
    const shown = await overlay(a).getByText(/^It installs in \d+ second/).textContent()
    const left = Number(/in (\d+)/.exec(shown ?? '')?.[1])
    expect(left).toBeGreaterThan(1)
    // Each second's timer is set only once the page has drawn the one before, so the clock moves a second at a time.
    for (let n = left - 1; n >= 1; n--) {
      await a.page.clock.runFor(1000)
      await overlay(a).getByText(`It installs in ${n} ${n === 1 ? 'second' : 'seconds'} and restarts`).waitFor()
    }
    expect(a.fake.callsOf('plugin:updater|download_and_install')).toEqual([])
    await a.page.clock.runFor(1000)
    await overlay(a).getByText('Updating Tanvo Launcher to 0.3.0...').waitFor()
    await expect.poll(() => a.fake.callsOf('plugin:process|restart').length).toBe(1)
    await a.page.clock.runFor(30_000)
    expect(a.fake.callsOf('plugin:updater|download_and_install').map((c) => c.args)).toEqual([{ rid: 41 }])
    expect(a.fake.callsOf('install_package_update')).toEqual([])
  })

  it('postpone stores now + 24 h and shows the card', async () => {
    const now = Date.now()
    const a = await open({ script: { 'plugin:updater|check': update }, beforeLoad: (p) => p.clock.install({ time: now }) })
    await overlay(a).getByRole('button', { name: 'Postpone' }).click()
    const card = a.page.getByRole('status')
    await card.getByText('Tanvo Launcher 0.3.0 is available').waitFor()
    await card.getByText('Updates include security fixes.').waitFor()
    expect(await overlay(a).count()).toBe(0)
    const file = path.join(a.fake.dataDir, 'settings.json')
    await expect.poll(() => JSON.parse(readFileSync(file, 'utf8')).launcherUpdatePostponedUntil).toBeGreaterThanOrEqual(now + 86_400_000)
    expect(JSON.parse(readFileSync(file, 'utf8')).launcherUpdatePostponedUntil).toBeLessThan(now + 86_400_000 + 5_000)
    await a.page.clock.runFor(20_000)
    expect(a.fake.callsOf('plugin:updater|download_and_install')).toEqual([])
    await card.getByRole('button', { name: 'Later' }).click()
    await expect.poll(() => a.page.getByRole('status').count()).toBe(0)
  })

  it('a postponement that still holds offers only the card', async () => {
    const a = await open({ root: rootWithSettings({ launcherUpdatePostponedUntil: Date.now() + 3_600_000 }), script: { 'plugin:updater|check': update } })
    await a.page.getByRole('status').getByText('Tanvo Launcher 0.3.0 is available').waitFor()
    expect(await overlay(a).count()).toBe(0)
  })

  it('package mode installs through install_package_update with the rid, then restarts', async () => {
    const a = await open({ script: { 'plugin:updater|check': update, package_update_mode: true, install_package_update: '0.3.0' } })
    await overlay(a).getByRole('button', { name: 'Install now' }).click()
    await expect.poll(() => a.fake.callsOf('plugin:process|restart').length).toBe(1)
    expect(a.fake.callsOf('install_package_update').map((c) => c.args)).toEqual([{ rid: 41 }])
    expect(a.fake.callsOf('plugin:updater|download_and_install')).toEqual([])
  })

  // The launcher's own text goes to the log; the card says what happened and what to do.
  it.each<[string, boolean, string, string]>([
    ['plugin:updater|download_and_install', false, 'download_and_install: HTTP 404 Not Found', 'The update could not be downloaded. Check your connection, then try again later.'],
    ['install_package_update', true, 'update download: HTTP 404 Not Found', 'The update could not be downloaded. Check your connection, then try again later.'],
    [
      'install_package_update',
      true,
      'update to 0.3.0 failed: tanvo-launcher 0.2.9 is half-configured',
      "Your system's package manager could not finish installing the update. Please try again later; if it keeps failing, update Tanvo Launcher with your system's software tool.",
    ],
    [
      'install_package_update',
      true,
      'update install: installation failed (exit status 1): dpkg: error processing package tanvo-launcher (--configure): installed tanvo-launcher package post-installation script subprocess returned error exit status 1',
      "Your system's package manager could not finish installing the update. Please try again later; if it keeps failing, update Tanvo Launcher with your system's software tool.",
    ],
    ['install_package_update', true, 'update install: the administrator password prompt was cancelled', 'The update needs your administrator password. Try again and enter it when your system asks.'],
    ['install_package_update', true, 'update file: No space left on device', 'There is not enough disk space for the update. Free up space, then try again.'],
    ['plugin:updater|download_and_install', false, 'download_and_install: signature does not match (bad signature)', 'The downloaded update did not pass its signature check, so nothing was installed. Please try again later.'],
  ])('%s (package mode: %s) failing with "%s" is logged and leaves the card with a plain sentence to try again', async (command, packageMode, raw, shown) => {
    const a = await open({ script: { 'plugin:updater|check': update, package_update_mode: packageMode, [command]: () => { throw raw } } })
    await overlay(a).getByRole('button', { name: 'Install now' }).click()
    const card = a.page.getByRole('status')
    await card.getByText('Tanvo Launcher 0.3.0 is available').waitFor()
    await expect.poll(() => card.getByRole('alert').textContent()).toBe(shown)
    expect(await a.page.content()).not.toContain(raw)
    await expect.poll(() => a.fake.logs.some((l) => l.level === 5 && l.message.startsWith(`[launcher] update install failed: IpcError: ${raw}`))).toBe(true)
    expect(a.fake.callsOf('plugin:process|restart')).toEqual([])
  })

  // A restart would end the proxy and the exit watcher a started tool depends on: no button restarts under one.
  describe('while a started tool runs', () => {
    const running = { 'plugin:updater|check': update, 'plugin:updater|download_and_install': null, list_running: ['beta-tool'] }
    const closeTool = async (a: AppPage) => {
      a.fake.answer('list_running', [])
      await a.fake.emit('launch://exit', { tool_id: 'beta-tool', pid: 7, exit_code: 0, playtime_ms: 1000 })
    }

    it('"Install now" on the card installs, says the restart waits, and restarts once the tool has closed', async () => {
      const a = await open({ script: running })
      const card = a.page.getByRole('status').filter({ hasText: 'Tanvo Launcher 0.3.0' })
      await card.getByText('It installs once your running tools have closed.').waitFor()
      await card.getByRole('button', { name: 'Install now' }).click()
      await card.getByText('Tanvo Launcher 0.3.0 is installed').waitFor()
      await card.getByText('The launcher restarts once your running tools have closed, so they keep their network until then.').waitFor()
      expect(a.fake.callsOf('plugin:updater|download_and_install').map((c) => c.args)).toEqual([{ rid: 41 }])
      await a.page.waitForTimeout(300)
      expect(a.fake.callsOf('plugin:process|restart')).toEqual([])
      await closeTool(a)
      await expect.poll(() => a.fake.callsOf('plugin:process|restart').length).toBe(1)
    })

    it('the launcher\'s own list has the last word: a tool it still lists holds the restart back', async () => {
      const a = await open({ script: running })
      const card = a.page.getByRole('status').filter({ hasText: 'Tanvo Launcher 0.3.0' })
      await card.getByRole('button', { name: 'Install now' }).click()
      await card.getByText('Tanvo Launcher 0.3.0 is installed').waitFor()
      // The exit event came, but the launcher still lists the tool: it runs, the event was for an older start.
      await a.fake.emit('launch://exit', { tool_id: 'beta-tool', pid: 7, exit_code: 0, playtime_ms: 1000 })
      await expect.poll(() => a.fake.callsOf('list_running').length).toBeGreaterThan(1)
      await a.page.waitForTimeout(300)
      expect(a.fake.callsOf('plugin:process|restart')).toEqual([])
      await closeTool(a)
      await expect.poll(() => a.fake.callsOf('plugin:process|restart').length).toBe(1)
    })

    it('Settings\' "Install now & restart" installs and waits for the tool too; the card stays below the panel', async () => {
      const a = await open({ root: rootWithSettings({ autoUpdateLauncher: false }), script: running })
      const card = a.page.getByRole('status').filter({ hasText: 'Tanvo Launcher 0.3.0 is available' })
      await card.waitFor()
      await a.page.getByRole('button', { name: 'Settings' }).click()
      const panel = a.page.getByRole('dialog', { name: 'Settings' })
      await panel.waitFor()
      // Where the card and the panel overlap, the panel is on top.
      const box = (await card.boundingBox())!
      const top = await a.page.evaluate(([x, y]) => document.elementFromPoint(x!, y!)?.closest('[role="dialog"]')?.getAttribute('aria-label') ?? null, [box.x + 20, box.y + 10])
      expect(top).toBe('Settings')
      await panel.getByRole('button', { name: 'Install now & restart' }).click()
      await panel.getByText('The launcher restarts once your running tools have closed, so they keep their network until then.').waitFor()
      await a.page.waitForTimeout(300)
      expect(a.fake.callsOf('plugin:process|restart')).toEqual([])
      await closeTool(a)
      await expect.poll(() => a.fake.callsOf('plugin:process|restart').length).toBe(1)
    })
  })

  it('a hidden window shows no countdown until it gains the focus', async () => {
    const a = await suite.open({
      root: rootWithSettings(),
      devstack: suite.devstack,
      script: { 'plugin:updater|check': update, 'plugin:window|is_visible': false },
    })
    await expect.poll(() => a.fake.listenerCount('window://focus-changed')).toBe(1)
    expect(await overlay(a).count()).toBe(0)
    await a.fake.emit('window://focus-changed', true)
    await overlay(a).getByText('It installs in 10 seconds', { exact: false }).waitFor()
  })
})
