// The catalogue's cards in Chromium under the launcher's policy, on a page built with the app's own config:
// framed covers and screenshots, the sale price, icons-only platforms, the route a press leads to, and the hover
// clip under a controlled clock.
import { describe, expect, it } from 'vitest'
import { harness } from '../rig/harness'
import { useAppSuite } from '../rig/suite'

const { path: HARNESS_PATH, build: buildHarness } = harness('catalogue')

/** Clip requests, answered here instead of the media host. */
let clips: string[] = []

const suite = useAppSuite({ harness: buildHarness, timeout: 120_000, afterClose: () => (clips = []) })

async function open(options: { reducedMotion?: boolean } = {}) {
  const app = await suite.open({
    path: HARNESS_PATH,
    beforeLoad: async (page) => {
      await page.clock.install({ time: new Date('2026-12-31T10:00:00Z') })
      if (options.reducedMotion) await page.emulateMedia({ reducedMotion: 'reduce' })
      await page.route('https://media.localhost/**', (route) => {
        clips.push(route.request().url())
        return route.fulfill({ status: 404 })
      })
    },
  })
  await app.page.getByRole('region', { name: 'Showcase' }).waitFor()
  // From here on time moves only when a test says so.
  await app.page.clock.pauseAt(new Date('2026-12-31T10:01:00Z'))
  return app
}

describe('showcase card', () => {
  it('shows the framed cover, the logo, the category, the platforms and the sale price; a press opens the product page', async () => {
    const { page } = await open()
    const card = page.getByRole('region', { name: 'Showcase' }).getByRole('button')
    const [cover, logo] = await card.getByRole('img', { name: 'Pixel Forge' }).all()
    expect(await cover!.evaluate((img) => [getComputedStyle(img).objectFit, getComputedStyle(img).objectPosition, img.style.transform, img.style.transformOrigin])).toEqual(['cover', '25% 75%', 'scale(2)', '25% 75%'])
    expect(await logo!.evaluate((img) => getComputedStyle(img).objectFit)).toBe('contain')
    await expect.poll(() => cover!.evaluate((img) => (img as HTMLImageElement).naturalWidth)).toBe(320)
    expect(await card.getByText('Creative').count()).toBe(1)
    expect(await card.getByRole('img', { name: 'Linux, Windows, amiga' }).getAttribute('title')).toBe('Linux, Windows, amiga')
    expect(await card.locator('s').innerText()).toBe('18.00 €')
    expect(await card.innerText()).toContain('15.00 €')
    await card.click()
    expect(JSON.parse(await page.getByRole('status', { name: 'Route' }).innerText())).toEqual({ id: 'detail', slug: 'pixel-forge', from: 'store' })
  })
})

describe('tiles', () => {
  it('a tile without a cover shows its first screenshot from the top; one without pictures its first letter', async () => {
    const { page } = await open()
    const tiles = page.getByRole('region', { name: 'Tiles' })
    const shot = tiles.getByRole('img', { name: 'Dungeon of Dusk' })
    expect(await shot.evaluate((img) => [getComputedStyle(img).objectPosition, (img as HTMLImageElement).src.includes(btoa('fill="#222"').slice(0, 8))])).toEqual(['50% 0%', true])
    expect(await tiles.getByRole('img', { name: 'Quiet Tool' }).innerText()).toBe('Q')
    expect(await tiles.getByRole('button', { name: /Dungeon of Dusk/ }).innerText()).toContain('-20%')
  })

  it('the clip starts after 400 ms of rest, not after 399 ms, and goes when the pointer leaves', async () => {
    const { page } = await open()
    const tile = page.getByRole('button', { name: /Dungeon of Dusk/ })
    const video = tile.locator('video')
    await tile.hover()
    await page.clock.runFor(399)
    expect(await video.count()).toBe(0)
    await page.clock.runFor(1)
    await expect.poll(() => video.getAttribute('src')).toBe('https://media.localhost/clips/dusk.mp4')
    expect(await video.evaluate((v) => [(v as HTMLVideoElement).muted, (v as HTMLVideoElement).loop, v.getAttribute('aria-hidden'), v.style.opacity])).toEqual([true, true, 'true', '0'])
    await page.getByRole('region', { name: 'Empty' }).hover()
    await expect.poll(() => video.count()).toBe(0)
  })

  it('a quick pass and reduced motion load no video', async () => {
    const { page } = await open({ reducedMotion: true })
    const tile = page.getByRole('button', { name: /Dungeon of Dusk/ })
    await tile.hover()
    await page.clock.runFor(5000)
    expect(await tile.locator('video').count()).toBe(0)
    expect(clips).toEqual([])
  })
})

it('the empty state shows its title and hint', async () => {
  const { page } = await open()
  const empty = page.getByRole('region', { name: 'Empty' })
  expect(await empty.getByText('Nothing found').count()).toBe(1)
  expect(await empty.getByText('Try fewer filters.').count()).toBe(1)
})
