// The content pieces in Chromium under the launcher's policy, on a page built with the app's own config: the XSS
// corpus, blog links through real clicks, the story body, the carousel's timer and the video facade.
import { describe, expect, it } from 'vitest'
import { WEB_ORIGIN_SETTING } from '../content/origin'
import { harness } from '../rig/harness'
import { POST_LINKS } from '../content/fixtures'
import type { AppPage, openApp } from '../rig/browser'
import { useAppSuite } from '../rig/suite'

const { path: HARNESS_PATH, build: buildHarness } = harness('content')

// Every test must cause no policy violation.
const suite = useAppSuite({
  harness: buildHarness,
  timeout: 120_000,
})

async function scene(name: string, options: Parameters<typeof openApp>[2] = {}) {
  const app = await suite.open({ ...options, path: `${HARNESS_PATH}?s=${name}` })
  await app.page.locator('main').first().waitFor()
  // A marker that a new document would lose.
  await app.page.evaluate(() => ((window as unknown as { __sameDocument: boolean }).__sameDocument = true))
  return app
}

async function sameDocument(a: AppPage) {
  return a.page.evaluate(() => (window as unknown as { __sameDocument?: boolean }).__sameDocument === true)
}

async function route(a: AppPage) {
  return JSON.parse((await a.page.getByRole('status', { name: 'Route' }).or(a.page.getByLabel('Route')).textContent()) ?? 'null')
}

describe('XSS corpus', () => {
  it('no script runs, no handler attribute or script address survives, and no link navigates', async () => {
    const a = await scene('xss')
    const { page } = a
    await page.waitForTimeout(300)
    // Chromium checks the policy already while the sanitiser parses into its inert document, so that parsing is
    // reported (from the bundle) although nothing runs there. The page itself must cause none.
    expect(a.violations.filter((v) => !/^(script-src-attr|base-uri) blocked inline \(http:\/\/127\.0\.0\.1:\d+\/assets\/harness-[\w-]+\.js:\d+\)$/.test(v))).toEqual([])
    expect(new Set(a.violations.map((v) => v.replace(/^\S+ /, ''))).size).toBe(1)
    a.violations.length = 0
    const report = await page.evaluate(() => {
      const handlers: string[] = []
      const addresses: string[] = []
      for (const el of document.querySelectorAll('main *')) {
        for (const attr of el.attributes) {
          if (attr.name.toLowerCase().startsWith('on')) handlers.push(`${el.tagName} ${attr.name}`)
          if (/^\s*(javascript|vbscript|data|file):/i.test(attr.value.replace(/[\u0000-\u0020]/g, ''))) addresses.push(`${el.tagName} ${attr.name}=${attr.value}`)
        }
      }
      return {
        runs: (window as unknown as { __xssRuns: unknown[] }).__xssRuns,
        handlers,
        addresses,
        banned: [...document.querySelectorAll('main :is(script, iframe, object, embed, form, input, base, meta, style, noscript)')].map((e) => e.tagName),
        clobbered: typeof document.getElementById === 'function' && !('cookie' in window && (window as unknown as { cookie: unknown }).cookie instanceof Element),
      }
    })
    expect(report.runs).toEqual([])
    expect(report.handlers).toEqual([])
    expect(report.addresses).toEqual([])
    expect(report.banned).toEqual([])
    expect(report.clobbered).toBe(true)

    // Every link and every former handler element is clicked and hovered: nothing runs and the page stays.
    const targets = page.locator('main a, main p, main summary, main text, main img[usemap]')
    const count = await targets.count()
    expect(count).toBeGreaterThan(20)
    for (let i = 0; i < count; i++) {
      await targets.nth(i).hover({ force: true, timeout: 2000 }).catch(() => {})
      await targets.nth(i).click({ force: true, timeout: 2000 }).catch(() => {})
    }
    await page.waitForTimeout(200)
    expect(await page.evaluate(() => (window as unknown as { __xssRuns: unknown[] }).__xssRuns)).toEqual([])
    expect(await sameDocument(a)).toBe(true)
    expect(new URL(page.url()).pathname).toBe(HARNESS_PATH)
    expect(page.context().pages()).toHaveLength(1)
    // Only the safe addresses reached the system browser.
    // The blog body's SVG link and image-map area are caught like HTML links.
    for (const url of ['https://example.com/a?x=1&y=2', 'https://example.com/svg-link', 'https://example.com/area']) expect(a.fake.opened).toContain(url)
    expect(a.fake.opened.filter((url) => !url.startsWith('https://example.com/'))).toEqual([])
    expect(a.violations).toEqual([])
  })
})

describe('blog links through real clicks', () => {
  const expected: Array<[string, { route?: unknown; opened?: string }]> = [
    ['/blog/hello%20world?x=1', { route: { id: 'post', slug: 'hello world' } }],
    ['/blog', { route: { id: 'news' } }],
    ['/discover', { route: { id: 'discover' } }],
    ['/tools/pixel-pad', { route: { id: 'detail', slug: 'pixel-pad', from: 'news' } }],
    ['/pricing?plan=pro#faq', { opened: `${WEB_ORIGIN_SETTING}/pricing?plan=pro#faq` }],
    ['https://example.com/page', { opened: 'https://example.com/page' }],
    ['mailto:hi@example.com', { opened: 'mailto:hi@example.com' }],
    ['tel:+49123', {}],
    ['javascript:alert(1)', {}],
    ['/blog/%E0%A4%A', {}],
    ['//evil.example/x', {}],
  ]

  it('each link leads to its screen, the system browser or nowhere; the webview never navigates', async () => {
    const a = await scene('links')
    const { page } = a
    // The sanitiser drops the script address, so that link has no href at all.
    for (const [href, outcome] of expected) {
      const before = { route: await route(a), opened: a.fake.opened.length }
      await page.getByRole('link', { name: `link ${POST_LINKS.indexOf(href)}`, exact: true }).or(page.getByText(`link ${POST_LINKS.indexOf(href)}`, { exact: true })).click()
      await page.waitForTimeout(50)
      if (outcome.route) expect(await route(a), href).toEqual(outcome.route)
      else expect(await route(a), href).toEqual(before.route)
      expect(a.fake.opened.slice(before.opened), href).toEqual(outcome.opened ? [outcome.opened] : [])
      expect(await sameDocument(a), href).toBe(true)
      expect(new URL(page.url()).pathname, href).toBe(HARNESS_PATH)
    }
  })

  it('a fragment link scrolls within the post', async () => {
    const a = await scene('links')
    const { page } = a
    expect(await page.evaluate(() => window.scrollY)).toBe(0)
    await page.getByRole('link', { name: `link ${POST_LINKS.indexOf('#part-2')}` }).click()
    await expect.poll(() => page.evaluate(() => window.scrollY)).toBeGreaterThan(500)
    expect(new URL(page.url()).hash).toBe('#part-2')
    expect(await sameDocument(a)).toBe(true)
    expect(a.fake.opened).toEqual([])
  })
})

describe('story body', () => {
  const step = (a: AppPage) =>
    a.page.evaluate(() => [...document.querySelectorAll('.story-steps p')].findIndex((p) => p.classList.contains('is-on')))

  it('scrolling the main container changes the active step, marks and state', async () => {
    const a = await scene('story')
    const { page } = a
    const main = page.getByRole('main', { name: 'Main' })
    expect(await step(a)).toBe(0)
    expect(await page.evaluate(() => [...document.querySelectorAll('g[data-state]')].map((g) => (g as SVGGElement).style.opacity))).toEqual(['1', '0'])
    // Bring each step just above the reading line (62 % down the container), the next one still below it.
    for (const [index, marked] of [
      [1, ['a']],
      [2, ['b']],
    ] as const) {
      await main.evaluate((el, i) => {
        const p = document.querySelectorAll('.story-steps p')[i]!
        el.scrollTop += p.getBoundingClientRect().top - el.clientHeight * 0.62 + 5
      }, index)
      await expect.poll(() => step(a)).toBe(index)
      expect(await page.evaluate(() => [...document.querySelectorAll('.is-marked')].map((m) => m.getAttribute('data-mark')))).toEqual(marked)
    }
    expect(await page.evaluate(() => [...document.querySelectorAll('g[data-state]')].map((g) => (g as SVGGElement).style.opacity))).toEqual(['1', '0'])
    await main.evaluate((el) => (el.scrollTop = 0))
    await expect.poll(() => step(a)).toBe(0)
  })

  it('narrow and pinned: the chart sticks and the step covering most of the band below it is active', async () => {
    const a = await scene('story')
    const { page } = a
    await page.setViewportSize({ width: 600, height: 800 })
    const story = page.locator('.story')
    await expect.poll(() => story.getAttribute('class')).toBe('story is-pinned')
    const main = page.getByRole('main', { name: 'Main' })
    // Scroll through the story in small steps; after each, the active step must be the one covering most of the
    // band between the stuck chart and the container's bottom.
    const walk = await main.evaluate(async (el) => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
      const steps = [...document.querySelectorAll('.story-steps p')]
      const chart = document.querySelector('.story svg')!
      const order: number[] = []
      const mismatches: string[] = []
      let stuck = 0
      for (let k = 0; k < 300; k++) {
        el.scrollTop += 25
        await frame()
        const c = chart.getBoundingClientRect()
        const rects = steps.map((p) => p.getBoundingClientRect())
        if (rects.at(-1)!.bottom < c.bottom) break
        if (Math.round(c.top) === 0) stuck++
        const overlaps = rects.map((r) => Math.max(0, Math.min(r.bottom, el.clientHeight) - Math.max(r.top, c.bottom)))
        const best = Math.max(...overlaps)
        const active = steps.findIndex((p) => p.classList.contains('is-on'))
        if (best > 0 && overlaps.indexOf(best) !== active) mismatches.push(`${el.scrollTop}: ${active} vs ${overlaps.join('/')}`)
        if (order.at(-1) !== active) order.push(active)
      }
      return { order, mismatches, stuck }
    })
    expect(walk.order).toEqual([0, 1, 2])
    expect(walk.mismatches).toEqual([])
    expect(walk.stuck).toBeGreaterThan(10)
  })

  it('narrow with a chart too tall to leave room for a step: not pinned, the reading line decides', async () => {
    const a = await scene('story&tall=1')
    const { page } = a
    // Short enough that even a chart capped by the blog's own rules (520 px) leaves no room for a step.
    await page.setViewportSize({ width: 600, height: 500 })
    await expect.poll(() => page.locator('.story').getAttribute('class')).toBe('story')
    const main = page.getByRole('main', { name: 'Main' })
    await main.evaluate((el) => {
      const p = document.querySelectorAll('.story-steps p')[1]!
      el.scrollTop += p.getBoundingClientRect().top - el.clientHeight * 0.62 + 5
    })
    await expect.poll(() => step(a)).toBe(1)
  })

  it('a number counts up through grouped values and ends exactly on its text; the closing comes in', async () => {
    const a = await scene('story')
    const { page } = a
    expect(await page.locator('.closing').getAttribute('class')).toBe('closing is-waiting')
    await page.evaluate(() => {
      const el = document.querySelector('[data-count]')!
      ;(window as unknown as { __seen: string[] }).__seen = []
      new MutationObserver(() => (window as unknown as { __seen: string[] }).__seen.push(el.textContent ?? '')).observe(el, { childList: true, characterData: true, subtree: true })
    })
    await page.getByText('12,500+').scrollIntoViewIfNeeded()
    await expect.poll(() => page.evaluate(() => (window as unknown as { __seen: string[] }).__seen.length)).toBeGreaterThan(3)
    await expect.poll(() => page.locator('.stats strong').allTextContents(), { timeout: 5000 }).toEqual(['12,500+', 'about 3.5x', 'n/a'])
    const seen = await page.evaluate(() => (window as unknown as { __seen: string[] }).__seen)
    expect(seen.at(-1)).toBe('12,500+')
    expect(seen.some((t) => /^\d{1,2},\d{3}\+$/.test(t) && t !== '12,500+')).toBe(true)
    expect(seen.every((t) => /^(\d{1,3}(,\d{3})*)\+$/.test(t))).toBe(true)
    await page.locator('.closing').scrollIntoViewIfNeeded()
    await expect.poll(() => page.locator('.closing').getAttribute('class')).toBe('closing is-in')
  })

  it('with reduced motion the closing shows at once and numbers do not count', async () => {
    const a = await scene('story', { beforeLoad: (p) => p.emulateMedia({ reducedMotion: 'reduce' }) })
    const { page } = a
    await page.locator('.closing').scrollIntoViewIfNeeded()
    await page.waitForTimeout(100)
    expect(await page.locator('.closing').getAttribute('class')).toBe('closing')
    expect(await page.locator('.closing .cta').evaluate((el) => getComputedStyle(el).opacity)).toBe('1')
    expect(await page.locator('.closing .thanks').isVisible()).toBe(true)
    expect(await page.locator('.stats strong').first().textContent()).toBe('12,500+')
    expect(await page.locator('.story-steps p').first().evaluate((el) => getComputedStyle(el).transitionDuration)).toBe('0s')
  })
})

describe('media', () => {
  it('"Play video" loads nothing of the platform and opens the video page through the opener', async () => {
    const a = await scene('media')
    const { page } = a
    await page.getByRole('button', { name: 'Play video' }).waitFor()
    await page.getByRole('button', { name: 'Play video' }).click()
    await expect.poll(() => a.fake.opened).toEqual(['https://www.youtube.com/watch?v=dQw4w9WgXcQ'])
    await page.waitForTimeout(200)
    expect(a.offsite).toEqual([])
    expect(a.violations).toEqual([])
    expect(await page.locator('iframe').count()).toBe(0)
  })

  it('frames: a plain video is 16 : 9 and an iphone frame is 9 : 19.5 whatever aspect the block names', async () => {
    const a = await scene('media')
    const ratios = await a.page.evaluate(() =>
      [...document.querySelectorAll('.pb-screen')].map((el) => {
        const r = el.getBoundingClientRect()
        return { view: (el as HTMLElement).dataset.view, ratio: Math.round((r.width / r.height) * 1000) / 1000 }
      }),
    )
    expect(ratios.find((r) => r.view === 'iphone')!.ratio).toBeCloseTo(9 / 19.5, 2)
    expect(ratios.at(-1)!.ratio).toBeCloseTo(16 / 9, 2)
  })

  it('lightbox: opens over the page, keys step with wrap-around, Escape closes', async () => {
    const a = await scene('media')
    const { page } = a
    await page.getByRole('button', { name: 'Open fullscreen view' }).first().click()
    const viewer = page.getByRole('dialog', { name: 'Image viewer' })
    await expect.poll(() => viewer.getByRole('img').getAttribute('alt')).toBe('Image 1')
    await page.keyboard.press('ArrowLeft')
    await expect.poll(() => viewer.getByText('3 / 3').count()).toBe(1)
    await page.keyboard.press('ArrowRight')
    await expect.poll(() => viewer.getByText('1 / 3').count()).toBe(1)
    const box = await viewer.boundingBox()
    expect(box).toMatchObject({ x: 0, y: 0, width: 1200, height: 800 })
    await page.keyboard.press('Escape')
    await expect.poll(() => viewer.count()).toBe(0)
  })
})

async function pausedClock(page: import('playwright-core').Page) {
  const start = new Date('2026-06-01T10:00:00Z')
  await page.clock.install({ time: start })
  await page.clock.pauseAt(new Date(start.getTime() + 1000))
}

describe('carousel', () => {
  const current = (a: AppPage) => a.page.locator('.pb-dots [aria-current="true"]').getAttribute('aria-label')

  it('advances every 3,800 ms in the slides view, stops while hovered and restarts from zero on leave', async () => {
    // The clock stands still from the start, so only runFor moves the carousel's timers: a loaded machine
    // taking its time to load the page or to hover must not count as time passed.
    const a = await scene('carousel', { beforeLoad: (p) => pausedClock(p) })
    const { page } = a
    await page.getByRole('button', { name: 'Slide 3' }).waitFor()
    expect(await current(a)).toBe('Slide 1')
    await page.clock.runFor(3700)
    expect(await current(a)).toBe('Slide 1')
    await page.clock.runFor(150)
    await expect.poll(() => current(a)).toBe('Slide 2')
    await page.getByRole('button', { name: 'Next' }).hover()
    await page.waitForTimeout(100)
    await page.clock.runFor(12_000)
    expect(await current(a)).toBe('Slide 2')
    await page.getByText('Below the carousel').hover()
    await page.waitForTimeout(100)
    await page.clock.runFor(3700)
    expect(await current(a)).toBe('Slide 2')
    await page.clock.runFor(150)
    await expect.poll(() => current(a)).toBe('Slide 3')
    await page.clock.runFor(3850)
    await expect.poll(() => current(a)).toBe('Slide 1')
  })

  it('with peek it advances every 4,200 ms; a dot and the arrows move it; a slide opens its index', async () => {
    const a = await scene('carousel&peek=1', { beforeLoad: (p) => pausedClock(p) })
    const { page } = a
    await page.getByRole('button', { name: 'Slide 3' }).waitFor()
    await page.mouse.move(1, 790)
    await page.clock.runFor(4100)
    expect(await current(a)).toBe('Slide 1')
    await page.clock.runFor(150)
    await expect.poll(() => current(a)).toBe('Slide 2')
    await page.getByRole('button', { name: 'Slide 1' }).click()
    await expect.poll(() => current(a)).toBe('Slide 1')
    await page.getByRole('button', { name: 'Previous' }).click()
    await expect.poll(() => current(a)).toBe('Slide 3')
    expect(await page.locator('.pb-slide.is-center').count()).toBe(1)
    await page.getByRole('button', { name: 'Next' }).click()
    await expect.poll(() => current(a)).toBe('Slide 1')
    await page.clock.runFor(1000)
    await page.locator('.pb-slide.is-center').getByRole('button', { name: 'Open fullscreen view' }).click()
    await expect.poll(() => page.getByLabel('Opened').textContent()).toBe('0')
  })

  it('does not advance under reduced motion, following the wish live', async () => {
    const a = await scene('carousel', {
      beforeLoad: async (p) => {
        await p.emulateMedia({ reducedMotion: 'reduce' })
        await p.clock.install()
      },
    })
    const { page } = a
    await page.getByRole('button', { name: 'Slide 3' }).waitFor()
    await page.mouse.move(1, 790)
    await page.clock.runFor(20_000)
    expect(await current(a)).toBe('Slide 1')
    await page.emulateMedia({ reducedMotion: 'no-preference' })
    // The page re-renders on the change before the timer starts.
    await page.waitForTimeout(100)
    await page.clock.runFor(3850)
    await expect.poll(() => current(a)).toBe('Slide 2')
    await page.emulateMedia({ reducedMotion: 'reduce' })
    await page.waitForTimeout(100)
    await page.clock.runFor(20_000)
    expect(await current(a)).toBe('Slide 2')
  })
})
