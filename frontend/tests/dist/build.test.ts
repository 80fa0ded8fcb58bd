// Checks of the built files that the launcher embeds.
import { existsSync, readdirSync, readFileSync } from 'node:fs'
import path from 'node:path'
import { describe, expect, it } from 'vitest'
import { DIST_DIR, FRONTEND_ROOT } from '../rig/appConfig'

const html = readFileSync(path.join(DIST_DIR, 'index.html'), 'utf8')
const assets = readdirSync(path.join(DIST_DIR, 'assets'))
const cssFiles = assets.filter((f) => f.endsWith('.css'))
const css = cssFiles.map((f) => readFileSync(path.join(DIST_DIR, 'assets', f), 'utf8')).join('\n')

// Splits a declaration block at the semicolons outside parentheses (data URLs hold ";base64").
function declarations(body: string): Map<string, string> {
  const out = new Map<string, string>()
  let depth = 0
  let start = 0
  const take = (end: number) => {
    const decl = body.slice(start, end)
    const colon = decl.indexOf(':')
    if (colon > 0) out.set(decl.slice(0, colon).trim(), decl.slice(colon + 1).trim())
    start = end + 1
  }
  for (let i = 0; i < body.length; i++) {
    const c = body[i]
    if (c === '(') depth++
    else if (c === ')') depth--
    else if (c === ';' && depth === 0) take(i)
  }
  take(body.length)
  return out
}

// The minifier may shorten ranges (U+0000-00FF becomes U+??): compare them as start-end pairs.
function normalRange(range: string): string {
  const hex = (h: string) => parseInt(h, 16).toString(16).toUpperCase()
  return range
    .replace(/\s+/g, '')
    .toUpperCase()
    .split(',')
    .filter(Boolean)
    .map((item) => {
      const body = item.replace(/^U\+/, '')
      if (body.includes('?')) return `${hex(body.replace(/\?/g, '0'))}-${hex(body.replace(/\?/g, 'F'))}`
      const [a, b] = body.split('-')
      return b ? `${hex(a!)}-${hex(b)}` : hex(a!)
    })
    .join(',')
}

interface Face {
  family: string
  weight: string
  style: string
  display: string
  range: string
  sources: Array<{ url: string; format: string }>
}

function fontFaces(sheet: string): Face[] {
  return [...sheet.matchAll(/@font-face\s*\{([^}]*)\}/g)].map(([, body]) => {
    const decls = declarations(body!)
    const prop = (name: string) => decls.get(name) ?? ''
    const sources = [...prop('src').matchAll(/url\(([^)]+)\)\s*format\(["']?([\w-]+)["']?\)/g)].map((m) => ({
      url: m[1]!.replace(/^["']|["']$/g, ''),
      format: m[2]!,
    }))
    return {
      family: prop('font-family').replace(/["']/g, ''),
      weight: prop('font-weight'),
      style: prop('font-style'),
      display: prop('font-display'),
      range: normalRange(prop('unicode-range')),
      sources,
    }
  })
}

// The faces the theme must have, taken from the font packages' per-subset style sheets.
const FAMILIES = [
  { family: 'Geist', pkg: 'geist', weights: ['400', '500', '600', '700'], subsets: ['cyrillic-ext', 'cyrillic', 'vietnamese', 'latin-ext', 'latin'] },
  { family: 'Geist Mono', pkg: 'geist-mono', weights: ['400', '500'], subsets: ['cyrillic-ext', 'cyrillic', 'symbols2', 'vietnamese', 'latin-ext', 'latin'] },
  { family: 'Caveat', pkg: 'caveat', weights: ['600', '700'], subsets: ['cyrillic-ext', 'cyrillic', 'latin-ext', 'latin'] },
]

function expectedFaces() {
  return FAMILIES.flatMap(({ family, pkg, weights, subsets }) =>
    weights.flatMap((weight) =>
      subsets.map((subset) => {
        // The weight's sheet holds every subset, each face after a comment naming it.
        const sheet = readFileSync(path.join(FRONTEND_ROOT, 'node_modules/@fontsource', pkg, `${weight}.css`), 'utf8')
        const marker = `/* ${pkg}-${subset}-${weight}-normal */`
        const at = sheet.indexOf(marker)
        expect(at, marker).toBeGreaterThanOrEqual(0)
        const [face] = fontFaces(sheet.slice(at + marker.length))
        return { family, weight, subset, range: face!.range }
      }),
    ),
  )
}

describe('dist/index.html', () => {
  const rows: Array<[string, RegExp | ((h: string) => boolean)]> = [
    ['has no inline script element', (h) => [...h.matchAll(/<script\b([^>]*)>/g)].every(([, attrs]) => /\bsrc=/.test(attrs!))],
    ['has no style element', (h) => !/<style\b/i.test(h)],
    ['loads one module script with crossorigin', (h) => [...h.matchAll(/<script\b[^>]*>/g)].length === 1 && /<script type="module" crossorigin src="\/assets\/index-[\w-]+\.js">/.test(h)],
    ['loads the style sheet with crossorigin', /<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]+\.css">/],
    ['is German-tagged', /<html lang="de">/],
    ['declares UTF-8', /<meta charset="UTF-8"/],
    ['has the viewport', /<meta name="viewport" content="width=device-width, initial-scale=1.0"/],
    ['has the dark colour scheme', /<meta name="color-scheme" content="dark"/],
    ['has the title', /<title>Tanvo Launcher<\/title>/],
    ['has the launcher icon as document icon', /<link rel="icon" type="image\/svg\+xml" href="\/tanvo.svg"/],
    ['paints the background before the script runs', /<body style="background: #0e1729">/],
    ['has one empty root element', /<div id="root"><\/div>/],
  ]
  it.each(rows)('%s', (_name, check) => {
    expect(typeof check === 'function' ? check(html) : check.test(html)).toBe(true)
  })

  it('refers only to files that exist in dist/', () => {
    const refs = [...html.matchAll(/(?:src|href)="(\/[^"]+)"/g)].map((m) => m[1]!)
    expect(refs.length).toBeGreaterThanOrEqual(3)
    for (const ref of refs) expect(existsSync(path.join(DIST_DIR, ref)), ref).toBe(true)
  })
})

describe('style sheet', () => {
  it('is one file', () => expect(cssFiles).toHaveLength(1))

  it('resolves every url() inside dist/ or as a data URL', () => {
    const urls = [...css.matchAll(/url\(\s*(["']?)([^"')]+)\1\s*\)/g)].map((m) => m[2]!)
    expect(urls.length).toBeGreaterThan(0)
    for (const url of urls) {
      if (url.startsWith('data:')) continue
      expect(url.startsWith('/'), url).toBe(true)
      expect(existsSync(path.join(DIST_DIR, url)), url).toBe(true)
    }
  })

  it('defines the theme on the document root', () => {
    const tokens: Array<[string, string]> = [
      ['--color-bg', '#0e1729'],
      ['--color-surface', '#16223a'],
      ['--color-warm-bg', '#121d33'],
      ['--color-border', '#2a3a58'],
      ['--color-border-strong', '#6b7ea6'],
      ['--color-text', '#eef2fa'],
      ['--color-text-soft', '#b9c4d9'],
      ['--color-muted', '#a4b0c7'],
      ['--color-primary', '#a9c0f2'],
      ['--color-primary-fill', '#33528f'],
      ['--color-accent', '#c8892a'],
      ['--color-accent-hover', '#d69a3c'],
      ['--color-accent-text', '#e6b25a'],
      ['--color-ink', '#1a1a1a'],
      ['--color-danger', '#f2937c'],
      ['--color-ok', '#7fcfa3'],
      ['--shadow-card', '0 6px 18px #00000047'],
      ['--shadow-card-hover', '0 10px 28px #0006'],
      ['--font-geist-sans', '"Geist", system-ui, -apple-system, sans-serif'],
      ['--font-geist-mono', '"Geist Mono", ui-monospace, monospace'],
      ['--font-caveat', '"Caveat", cursive'],
    ]
    const norm = (s: string) => s.replace(/\s+/g, '').replace(/'/g, '"')
    const root = css.match(/:root,:host\{([^}]*)\}/)?.[1] ?? ''
    for (const [name, value] of tokens) {
      const m = root.match(new RegExp(`(?:^|;)${name}:([^;]+)`))
      expect(m?.[1] && norm(m[1]), name).toBe(norm(value))
    }
  })

  it('has 40 font faces, each normal, swap, WOFF2 then WOFF', () => {
    const faces = fontFaces(css)
    expect(faces).toHaveLength(40)
    for (const f of faces) {
      expect(f.style).toBe('normal')
      expect(f.display).toBe('swap')
      expect(f.sources.map((s) => s.format)).toEqual(['woff2', 'woff'])
    }
  })

  it('has exactly the families, weights and subsets of the theme', () => {
    const actual = fontFaces(css)
      .map((f) => `${f.family}|${f.weight}|${f.range}`)
      .sort()
    const expected = expectedFaces()
      .map((f) => `${f.family}|${f.weight}|${f.range}`)
      .sort()
    expect(actual).toEqual(expected)
  })

  it('embeds the small font sources as data URLs and serves the rest as files', () => {
    const bySubset = new Map(expectedFaces().map((f) => [`${f.family}|${f.weight}|${f.range}`, f.subset]))
    const inlined = fontFaces(css)
      .flatMap((f) =>
        f.sources
          .filter((s) => s.url.startsWith('data:'))
          .map((s) => `${f.family} ${bySubset.get(`${f.family}|${f.weight}|${f.range}`)} ${f.weight} ${s.format}`),
      )
      .sort()
    expect(inlined).toEqual(
      [
        ...['400', '500', '600', '700'].map((w) => `Geist cyrillic-ext ${w} woff2`),
        ...['400', '500', '700'].map((w) => `Geist vietnamese ${w} woff2`),
        ...['cyrillic-ext', 'symbols2', 'vietnamese'].flatMap((s) => ['400', '500'].map((w) => `Geist Mono ${s} ${w} woff2`)),
        ...['400', '500'].map((w) => `Geist Mono cyrillic-ext ${w} woff`),
      ].sort(),
    )
    expect(assets.filter((f) => /\.woff2?$/.test(f))).toHaveLength(65)
  })

  it.each([
    ['--default-transition-duration', '.15s'],
    ['--default-transition-timing-function', 'cubic-bezier(.4,0,.2,1)'],
    ['--radius-lg', '.5rem'],
    ['--text-xs', '.75rem'],
    ['--text-sm', '.875rem'],
  ])('keeps the framework scale: %s is %s', (name, value) => {
    const m = css.match(new RegExp(`${name}:([^;}]+)`))
    expect(m?.[1]?.replace(/\s+/g, '')).toBe(value)
  })

  it('maps the default sans and mono families to the theme fonts', () => {
    expect(css).toMatch(/--font-sans:\s*var\(--font-geist-sans\)/)
    expect(css).toMatch(/--font-mono:\s*var\(--font-geist-mono\)/)
  })
})

describe('brand images', () => {
  it.each(['/brand/tanvo-logo-dunkel.svg', '/brand/tanvo-wortmarke-dunkel.svg', '/tanvo.svg'])(
    '%s is served unhashed and is an SVG of our own',
    (file) => {
      const svg = readFileSync(path.join(DIST_DIR, file), 'utf8')
      expect(svg).toMatch(/^<svg xmlns="http:\/\/www.w3.org\/2000\/svg"/)
      expect(svg).not.toMatch(/<script|href=/i)
    },
  )
})
