// The built page in Debian's Chromium, served with the launcher's real content security policy and the fake
// launcher bridge. Every test also fails on any policy violation or any request that leaves the test server.
import { existsSync, readFileSync } from 'node:fs'
import { createServer } from 'node:http'
import type { AddressInfo } from 'node:net'
import path from 'node:path'
import { describe, expect, it } from 'vitest'
import { contentSecurityPolicy } from '../rig/appConfig'
import { launchChromium } from '../rig/browser'
import { notAllowed } from '../rig/fakeLauncher'
import { useAppSuite } from '../rig/suite'

const suite = useAppSuite()

async function open(options?: Parameters<typeof suite.open>[0]) {
  const app = await suite.open(options)
  await app.page.getByRole('img', { name: 'Tanvo' }).waitFor()
  return app
}

type Ipc = { invoke(cmd: string, args?: object): Promise<unknown> }
type W = { __TANVO_IPC__: Ipc }

describe('document under the launcher policy', () => {
  it('is served with the policy of config/app.json', async () => {
    const res = await fetch(suite.server.origin + '/')
    expect(res.headers.get('content-security-policy')).toBe(contentSecurityPolicy())
    expect(contentSecurityPolicy()).toContain("script-src 'self'")
  })

  it('paints the body in the theme background and renders the logo', async () => {
    const { page } = await open()
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(14, 23, 41)')
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme)).toBe('dark')
    const logo = page.getByRole('img', { name: 'Tanvo' })
    await expect.poll(() => logo.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0)).toBe(true)
    expect(await logo.getAttribute('src')).toBe('/brand/tanvo-logo-dunkel.svg')
    expect(await logo.getAttribute('draggable')).toBe('false')
  })

  it('really enforces the policy (an inline script is refused and reported)', async () => {
    const a = await open()
    const ran = await a.page.evaluate(async () => {
      const s = document.createElement('script')
      s.textContent = 'window.__inlineRan = true'
      document.head.append(s)
      await new Promise((r) => setTimeout(r, 50))
      return (window as unknown as { __inlineRan?: boolean }).__inlineRan === true
    })
    expect(ran).toBe(false)
    await expect.poll(() => a.violations.length).toBeGreaterThan(0)
    expect(a.violations[0]).toMatch(/^script-src/)
    a.violations.length = 0
  })

  // Sample text per family and weight; each subset's face must come from our own files or data URLs.
  const samples: Array<[family: string, weight: number, text: string]> = [
    ['Geist', 400, 'Latin Ąę Жж Ѣѣ Ắằ'],
    ['Geist', 500, 'Latin Ąę Жж Ѣѣ Ắằ'],
    ['Geist', 600, 'Latin Ąę Жж Ѣѣ Ắằ'],
    ['Geist', 700, 'Latin Ąę Жж Ѣѣ Ắằ'],
    ['Geist Mono', 400, 'Latin Ąę Жж Ѣѣ Ắằ ▒'],
    ['Geist Mono', 500, 'Latin Ąę Жж Ѣѣ Ắằ ▒'],
    ['Caveat', 600, 'Latin Ąę Жж Ѣѣ'],
    ['Caveat', 700, 'Latin Ąę Жж Ѣѣ'],
  ]

  it('loads every font face offline from its own files', async () => {
    const { page } = await open()
    for (const [family, weight, text] of samples) {
      const loaded = await page.evaluate(
        async ([f, w, t]) => {
          const faces = await document.fonts.load(`${w} 16px "${f}"`, t)
          return { count: faces.length, ok: document.fonts.check(`${w} 16px "${f}"`, t) }
        },
        [family, weight, text] as const,
      )
      expect(loaded.ok, `${family} ${weight}`).toBe(true)
      expect(loaded.count, `${family} ${weight}`).toBeGreaterThanOrEqual(4)
    }
    const status = await page.evaluate(() => {
      const out: Record<string, number> = {}
      document.fonts.forEach((f) => {
        const key = `${f.family.replace(/"/g, '')} ${f.status}`
        out[key] = (out[key] ?? 0) + 1
      })
      return out
    })
    expect(status).toEqual({ 'Geist loaded': 20, 'Geist Mono loaded': 12, 'Caveat loaded': 8 })
  })

  it('renders body text in Geist', async () => {
    const { page } = await open()
    expect(await page.evaluate(() => getComputedStyle(document.body).fontFamily)).toMatch(/^"?Geist"?, system-ui/)
  })
})

describe('global style rules', () => {
  // [name, markup placed into a test container, selector inside it, root class, property, expected value]
  const rules: Array<[string, string, string, string, string, string]> = [
    ['glass-dense is frosted', '<div class="glass-dense"></div>', '.glass-dense', '', 'backdrop-filter', 'blur(12px) saturate(1.2)'],
    ['glass-dense mixes the background at 72 %', '<div class="glass-dense"></div>', '.glass-dense', '', 'background-color', 'color(srgb 0.054902 0.0901961 0.160784 / 0.72)'],
    ['effects-reduced: no blur', '<div class="glass-dense"></div>', '.glass-dense', 'effects-reduced', 'backdrop-filter', 'none'],
    ['effects-reduced: opaque surface', '<div class="glass-dense"></div>', '.glass-dense', 'effects-reduced', 'background-color', 'rgb(22, 34, 58)'],
    ['tanvo-scroll reserves the gutter', '<div class="tanvo-scroll"></div>', '.tanvo-scroll', '', 'scrollbar-gutter', 'stable'],
    ['raised panel surface', '<div class="surface-raised"></div>', '.surface-raised', '', 'box-shadow', 'rgba(0, 0, 0, 0.28) 0px 6px 18px 0px'],
    ['long-desc paragraph margins', '<div class="long-desc"><p>x</p></div>', 'p', '', 'margin-top', '8px'],
    ['long-desc h2', '<div class="long-desc"><h2>x</h2></div>', 'h2', '', 'font-size', '16.8px'],
    ['long-desc link', '<div class="long-desc"><a href="#">x</a></div>', 'a', '', 'color', 'rgb(169, 192, 242)'],
    ['long-desc blockquote rule', '<div class="long-desc"><blockquote>x</blockquote></div>', 'blockquote', '', 'border-left', '3px solid rgb(200, 137, 42)'],
    ['long-desc blockquote radius', '<div class="long-desc"><blockquote>x</blockquote></div>', 'blockquote', '', 'border-radius', '0px 10px 10px 0px'],
    ['long-desc eyebrow', '<div class="long-desc"><p class="is-eyebrow">x</p></div>', 'p', '', 'color', 'rgb(230, 178, 90)'],
    ['long-desc list indent', '<div class="long-desc"><ul><li>x</li></ul></div>', 'ul', '', 'padding-left', '20px'],
    ['utility classes win over long-desc rules', '<div class="long-desc"><ul class="px-0"><li>x</li></ul></div>', 'ul', '', 'padding-left', '0px'],
  ]
  it.each(rules)('%s', async (_name, markup, selector, rootClass, property, expected) => {
    const { page } = await open()
    const value = await page.evaluate(
      ([m, sel, cls, prop]) => {
        if (cls) document.documentElement.classList.add(cls)
        const box = document.createElement('div')
        box.innerHTML = m
        document.body.append(box)
        return getComputedStyle(box.querySelector(sel)!).getPropertyValue(prop)
      },
      [markup, selector, rootClass, property] as const,
    )
    expect(value).toBe(expected)
  })
})

describe('fake launcher bridge in the page', () => {
  it('refuses plugin:window|set_size with the capability error', async () => {
    const { page, fake } = await open()
    const error = await page.evaluate(() => (window as unknown as W).__TANVO_IPC__.invoke('plugin:window|set_size', { label: 'main' }).catch((e) => e))
    expect(error).toBe(notAllowed('plugin:window|set_size'))
    expect(fake.callsOf('plugin:window|set_size')).toMatchObject([{ ok: false }])
  })

  it('allows plugin:sql|execute on a real SQLite file', async () => {
    const { page, fake } = await open()
    const result = await page.evaluate(async () => {
      const db = (await (window as unknown as W).__TANVO_IPC__.invoke('plugin:sql|load', { db: 'sqlite:launcher.db' })) as string
      await (window as unknown as W).__TANVO_IPC__.invoke('plugin:sql|execute', { db, query: 'CREATE TABLE cache (key TEXT PRIMARY KEY, value TEXT)', values: [] })
      const inserted = await (window as unknown as W).__TANVO_IPC__.invoke('plugin:sql|execute', {
        db,
        query: 'INSERT INTO cache (value, key) VALUES ($2, $1)',
        values: ['k', 'v'],
      })
      const rows = await (window as unknown as W).__TANVO_IPC__.invoke('plugin:sql|select', { db, query: 'SELECT key, value FROM cache WHERE key = $1', values: ['k'] })
      return { inserted, rows }
    })
    expect(result).toEqual({ inserted: [1, 1], rows: [{ key: 'k', value: 'v' }] })
    expect(existsSync(path.join(fake.configDir, 'launcher.db'))).toBe(true)
  })

  it('keeps store files on disk', async () => {
    const { page, fake } = await open()
    await page.evaluate(async () => {
      const rid = await (window as unknown as W).__TANVO_IPC__.invoke('plugin:store|load', { path: 'settings.json' })
      await (window as unknown as W).__TANVO_IPC__.invoke('plugin:store|set', { rid, key: 'reduceEffects', value: true })
      await (window as unknown as W).__TANVO_IPC__.invoke('plugin:store|save', { rid })
    })
    expect(JSON.parse(readFileSync(path.join(fake.dataDir, 'settings.json'), 'utf8'))).toEqual({ reduceEffects: true })
  })

  it('answers launcher commands from the test script and delivers emitted events', async () => {
    const { page, fake } = await open({ script: { age_bracket: '16-17' } })
    expect(await page.evaluate(() => (window as unknown as W).__TANVO_IPC__.invoke('age_bracket'))).toBe('16-17')
    await page.evaluate(() => {
      const w = window as unknown as { __TANVO_IPC__: { listen(e: string, h: (p: unknown) => void): Promise<unknown> }; got: unknown[] }
      w.got = []
      return w.__TANVO_IPC__.listen('launch://exit', (p) => w.got.push(p))
    })
    expect(fake.listenerCount('launch://exit')).toBe(1)
    const payload = { tool_id: 't1', pid: 42, exit_code: 0, playtime_ms: 1200 }
    await fake.emit('launch://exit', payload)
    expect(await page.evaluate(() => (window as unknown as { got: unknown[] }).got)).toEqual([payload])
  })

  it('counts listeners until they unlisten or the page reloads', async () => {
    const { page, fake } = await open()
    const listen = () =>
      page.evaluate(async () => {
        const w = window as unknown as { __TANVO_IPC__: { listen(e: string, h: () => void): Promise<() => void> }; off: () => void }
        w.off = await w.__TANVO_IPC__.listen('test://only-this-test', () => {})
      })
    await listen()
    expect(fake.listenerCount('test://only-this-test')).toBe(1)
    await page.evaluate(() => (window as unknown as { off: () => void }).off())
    await expect.poll(() => fake.listenerCount('test://only-this-test')).toBe(0)
    await listen()
    await page.reload()
    await page.getByRole('img', { name: 'Tanvo' }).first().waitFor()
    expect(fake.listenerCount('test://only-this-test')).toBe(0)
  })
})

describe("the build's fixed addresses in the test browser", () => {
  it('lead to the given devstack even for a request no route sees', async () => {
    const seen: string[] = []
    const answer = (name: string) =>
      createServer((req, res) => {
        seen.push(`${name} ${req.url}`)
        res.writeHead(200, { 'access-control-allow-origin': '*' }).end(name)
      })
    const [api, backend] = [answer('api'), answer('backend')]
    const origin = async (s: ReturnType<typeof createServer>) => {
      await new Promise<void>((r) => s.listen(0, '127.0.0.1', r))
      return `http://127.0.0.1:${(s.address() as AddressInfo).port}`
    }
    const mapped = await launchChromium({ api: await origin(api), backend: await origin(backend) })
    try {
      // A page without any route (and without the app): what reaches the fixed ports is what the browser sends there.
      const page = await mapped.newPage()
      await page.goto(suite.server.origin + '/no-app-here')
      const texts = await page.evaluate(() => Promise.all(['http://127.0.0.1:47880/a', 'http://127.0.0.1:47881/b'].map((u) => fetch(u).then((r) => r.text()))))
      expect(texts).toEqual(['api', 'backend'])
      expect(seen).toEqual(['api /a', 'backend /b'])
    } finally {
      await mapped.close()
      api.close()
      backend.close()
    }
  })
})
