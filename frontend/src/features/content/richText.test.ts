import { readdirSync, readFileSync, statSync } from 'node:fs'
import path from 'node:path'
import { describe, expect, it, vi } from 'vitest'
import { FakeLauncher } from '../../../tests/rig/fakeLauncher'
import { WEB_ORIGIN } from '../../lib/settings'
import {
  escapeHtml,
  handlePostLinkClick,
  markdownInline,
  markdownToHtml,
  openExternalLink,
  pageBlockSanitizer,
  resolvePostLink,
  sanitizeDescription,
  sanitizePostBody,
} from './richText'

describe('escapeHtml', () => {
  it('escapes the five characters, the ampersand first', () => {
    expect(escapeHtml(`a & <b> "c" 'd' &amp;`)).toBe('a &amp; &lt;b&gt; &quot;c&quot; &#39;d&#39; &amp;amp;')
  })
})

describe('markdownToHtml', () => {
  const cases: Array<[string, string]> = [
    ['# Title', '<h3>Title</h3>'],
    ['## Sub', '<h4>Sub</h4>'],
    ['### Small', '<h5>Small</h5>'],
    ['#### x', '<p>#### x</p>'],
    ['#nospace', '<p>#nospace</p>'],
    ['a\r\nb', '<p>a</p>\n<p>b</p>'],
    ['- a\n\n- b', '<ul>\n<li>a</li>\n</ul>\n<ul>\n<li>b</li>\n</ul>'],
    ['- a\n* b', '<ul>\n<li>a</li>\n<li>b</li>\n</ul>'],
    ['1. one\n- two', '<ol>\n<li>one</li>\n</ol>\n<ul>\n<li>two</li>\n</ul>'],
    ['3. three\n10. ten', '<ol>\n<li>three</li>\n<li>ten</li>\n</ol>'],
    ['- a\ntext', '<ul>\n<li>a</li>\n</ul>\n<p>text</p>'],
    ['  - indented', '<p>  - indented</p>'],
    ['trailing   ', '<p>trailing</p>'],
    ['x < y & z', '<p>x &lt; y &amp; z</p>'],
    ['<b>not bold</b>', '<p>&lt;b&gt;not bold&lt;/b&gt;</p>'],
    ['**bold** and *it*', '<p><strong>bold</strong> and <em>it</em></p>'],
    ['a*b*c', '<p>a*b*c</p>'],
    ['*start*', '<p><em>start</em></p>'],
    ['use `npm ci`', '<p>use <code>npm ci</code></p>'],
    ['[site](ftp://example.com)', '<p>[site](ftp://example.com)</p>'],
    ['[site](javascript:alert(1))', '<p>[site](javascript:alert(1))</p>'],
    [
      '[docs](https://example.com/a?x=1&y=2)',
      '<p><a href="https://example.com/a?x=1&amp;y=2" target="_blank" rel="noopener noreferrer">docs</a></p>',
    ],
    [
      '[q](https://example.com/"onmouseover="x)',
      '<p><a href="https://example.com/&quot;onmouseover=&quot;x" target="_blank" rel="noopener noreferrer">q</a></p>',
    ],
    ['', ''],
    ['- a\n', '<ul>\n<li>a</li>\n</ul>'],
  ]
  it.each(cases)('%j', (input, html) => {
    expect(markdownToHtml(input)).toBe(html)
  })

  it('a link whose query holds "&" reads back as "&" in the document', () => {
    const div = document.createElement('div')
    div.innerHTML = markdownInline('[docs](https://example.com/a?x=1&y=2)')
    expect(div.querySelector('a')?.getAttribute('href')).toBe('https://example.com/a?x=1&y=2')
  })

  it('an HTML bold tag written in notes shows as text', () => {
    const div = document.createElement('div')
    div.innerHTML = markdownToHtml('<b>x</b> <img src=x onerror=alert(1)>')
    expect(div.querySelector('b, img')).toBeNull()
    expect(div.textContent).toBe('<b>x</b> <img src=x onerror=alert(1)>')
  })
})

function parse(html: string): HTMLDivElement {
  const div = document.createElement('div')
  div.innerHTML = html
  return div
}

describe('sanitizeDescription', () => {
  const cases: Array<[string, string, string]> = [
    ['script', '<p>a</p><script>alert(1)</script>', '<p>a</p>'],
    ['img', '<p>a<img src="x" onerror="alert(1)"></p>', '<p>a</p>'],
    ['handler attribute', '<p onclick="alert(1)" class="x" style="color:red">a</p>', '<p>a</p>'],
    ['https link', '<a href="https://example.com/x">x</a>', '<a href="https://example.com/x">x</a>'],
    ['mailto link', '<a href="MAILTO:me@example.com">m</a>', '<a href="MAILTO:me@example.com">m</a>'],
    ['javascript link', '<a href="javascript:alert(1)">x</a>', '<a>x</a>'],
    ['data link', '<a href="data:text/html,x">x</a>', '<a>x</a>'],
    ['relative link', '<a href="/tools/x">x</a>', '<a>x</a>'],
    ['target attribute', '<a href="https://e.com" target="_self">x</a>', '<a href="https://e.com">x</a>'],
    ['kept tags', '<h2>h</h2><ul><li><b>b</b><i>i</i><u>u</u><code>c</code></li></ul>', '<h2>h</h2><ul><li><b>b</b><i>i</i><u>u</u><code>c</code></li></ul>'],
    ['h1 dropped, text kept', '<h1>Big</h1>', 'Big'],
    ['iframe', '<iframe src="https://e.com"></iframe>x', 'x'],
  ]
  it.each(cases)('%s', (_name, input, output) => {
    expect(sanitizeDescription(input)).toBe(output)
  })
})

describe('page-block profile', () => {
  const html: Array<[string, string, string]> = [
    ['keeps known classes in order', '<p class="is-caption big is-lead">a</p>', '<p class="is-caption is-lead">a</p>'],
    ['"is-lead big" keeps is-lead', '<p class="is-lead big">a</p>', '<p class="is-lead">a</p>'],
    ['"big" loses its class attribute', '<p class="big">a</p>', '<p>a</p>'],
    ['h4 dropped', '<h4>x</h4>', 'x'],
    ['handler and style', '<h2 onclick="x()" style="x" id="y">t</h2>', '<h2>t</h2>'],
    ['unsafe link', '<a href="javascript:alert(1)" class="is-lead">x</a>', '<a class="is-lead">x</a>'],
  ]
  it.each(html)('html: %s', (_name, input, output) => {
    expect(pageBlockSanitizer.html(input)).toBe(output)
  })

  it('the class hook does not reach the shared profiles', () => {
    pageBlockSanitizer.html('<p class="x">warm up</p>')
    expect(sanitizePostBody('<p class="big story">a</p>')).toBe('<p class="big story">a</p>')
  })

  const text: Array<[string, string]> = [
    ['<b>Fast</b> &amp; light', 'Fast & light'],
    ['a&nbsp;b', 'a\u00a0b'],
    ['&amp;lt;b&amp;gt;', '&lt;b&gt;'],
    ['x < y', 'x < y'],
    ['<script>alert(1)</script>safe', 'safe'],
    ['"quoted" \'single\'', '"quoted" \'single\''],
  ]
  it.each(text)('text: %j', (input, output) => {
    expect(pageBlockSanitizer.text(input)).toBe(output)
  })
})

describe('sanitizePostBody', () => {
  it('keeps story markup: SVG, class, id and data attributes', () => {
    const input =
      '<div class="story" id="s1"><figure><svg viewBox="0 0 10 10"><g data-state="a"><rect data-mark="m" width="1" height="1"></rect></g></svg></figure>' +
      '<div class="story-steps"><p data-show="m" data-state="a">x</p></div></div><p data-count="">12,500+</p>'
    const div = parse(sanitizePostBody(input))
    expect(div.querySelector('.story#s1 figure svg g[data-state="a"] rect[data-mark="m"]')).not.toBeNull()
    expect(div.querySelector('p[data-show="m"][data-state="a"]')).not.toBeNull()
    expect(div.querySelector('[data-count]')?.textContent).toBe('12,500+')
  })

  const forbidden = ['form', 'input', 'button', 'select', 'textarea', 'iframe', 'base', 'style']
  it.each(forbidden)('drops %s', (tag) => {
    const div = parse(sanitizePostBody(`<p>a</p><${tag}></${tag}>`))
    expect(div.querySelector(tag)).toBeNull()
  })

  it('drops scripts, handlers and script addresses; keeps details and relative links', () => {
    const div = parse(
      sanitizePostBody(
        '<details><summary>More</summary><p>x</p></details><a href="/blog/x" onclick="y()">a</a><a href="javascript:alert(1)">b</a><svg><script>alert(1)</script><a href="javascript:x"><text>t</text></a></svg>',
      ),
    )
    expect(div.querySelector('details summary')).not.toBeNull()
    expect(div.querySelectorAll('a')[0]?.getAttribute('href')).toBe('/blog/x')
    expect(div.querySelectorAll('a')[0]?.hasAttribute('onclick')).toBe(false)
    expect(div.querySelectorAll('a')[1]?.hasAttribute('href')).toBe(false)
    expect(div.querySelector('script')).toBeNull()
    expect(div.innerHTML).not.toContain('javascript:')
  })
})

describe('resolvePostLink', () => {
  const cases: Array<[string, ReturnType<typeof resolvePostLink>]> = [
    ['/blog/hello%20world?x=1', { route: { id: 'post', slug: 'hello world' } }],
    ['/blog/first#top', { route: { id: 'post', slug: 'first' } }],
    ['/blog', { route: { id: 'news' } }],
    ['/blog?page=2', { route: { id: 'news' } }],
    ['/discover', { route: { id: 'discover' } }],
    ['/tools/pixel%2Dpad', { route: { id: 'detail', slug: 'pixel-pad', from: 'news' } }],
    ['/blog/%E0%A4%A', null],
    ['/tools/%zz', null],
    ['/blog/', { external: `${WEB_ORIGIN}/blog/` }],
    ['/blog/a/b', { external: `${WEB_ORIGIN}/blog/a/b` }],
    ['/pricing?plan=pro#faq', { external: `${WEB_ORIGIN}/pricing?plan=pro#faq` }],
    ['/discover/x', { external: `${WEB_ORIGIN}/discover/x` }],
    ['//evil.example/x', null],
    ['https://example.com/a', { external: 'https://example.com/a' }],
    ['HTTP://example.com', { external: 'HTTP://example.com' }],
    ['mailto:hi@example.com', { external: 'mailto:hi@example.com' }],
    ['tel:+123', null],
    ['javascript:alert(1)', null],
    ['data:text/html,x', null],
    ['relative/path', null],
    [' https://example.com', null],
  ]
  it.each(cases)('%j', (href, result) => {
    expect(resolvePostLink(href)).toEqual(result)
  })
})

function clickOn(html: string, selector: string) {
  const div = parse(html)
  document.body.append(div)
  const target = div.querySelector(selector)!
  const event = { target, preventDefault: vi.fn() }
  return { event, cleanup: () => div.remove() }
}

async function withBridge<T>(run: (fake: FakeLauncher) => Promise<T> | T) {
  const fake = new FakeLauncher()
  window.__TANVO_IPC__ = fake.bridge()
  try {
    await run(fake)
    await new Promise((r) => setTimeout(r, 0))
    return fake
  } finally {
    fake.close()
  }
}

describe('openExternalLink', () => {
  const cases: Array<[string, string, string[], boolean]> = [
    ['an https link', '<a href="https://example.com/?a=1&amp;b=2"><b>x</b></a>', ['https://example.com/?a=1&b=2'], true],
    ['a mailto link', '<a href="mailto:me@example.com"><b>x</b></a>', ['mailto:me@example.com'], true],
    ['a relative link (the app scheme)', '<a href="/tools/x"><b>x</b></a>', [], true],
    ['a script link', '<a href="javascript:alert(1)"><b>x</b></a>', [], true],
    ['no link', '<p><b>x</b></p>', [], false],
    ['an anchor without href', '<a><b>x</b></a>', [], false],
  ]
  it.each(cases)('%s', async (_name, html, opened, prevented) => {
    const fake = await withBridge(() => {
      const { event, cleanup } = clickOn(html, 'b')
      openExternalLink(event)
      expect(event.preventDefault).toHaveBeenCalledTimes(prevented ? 1 : 0)
      cleanup()
    })
    expect(fake.opened).toEqual(opened)
  })
})

describe('handlePostLinkClick', () => {
  const cases: Array<[string, string, unknown[], string[], boolean]> = [
    ['blog post', '/blog/hello%20world?x=1', [{ id: 'post', slug: 'hello world' }], [], true],
    ['tool', '/tools/pad', [{ id: 'detail', slug: 'pad', from: 'news' }], [], true],
    ['maker page', '/about', [], [`${WEB_ORIGIN}/about`], true],
    ['external', 'https://example.com', [], ['https://example.com'], true],
    ['fragment', '#part-2', [], [], false],
    ['tel', 'tel:+1', [], [], true],
    ['broken escape', '/blog/%E0%A4%A', [], [], true],
  ]
  it.each([
    ['an SVG link by xlink:href', '<svg><a xlink:href="/tools/pad"><text>x</text></a></svg>', 'text'],
    ['an SVG link by href', '<svg><a href="/tools/pad"><text>x</text></a></svg>', 'text'],
    ['an image-map area', '<map name="m"><area href="/tools/pad" shape="default"></map>', 'area'],
  ])('%s is caught too', async (_name, html, selector) => {
    const navigate = vi.fn()
    await withBridge(() => {
      const { event, cleanup } = clickOn(sanitizePostBody(html), selector)
      handlePostLinkClick(event, navigate)
      expect(event.preventDefault).toHaveBeenCalledOnce()
      cleanup()
    })
    expect(navigate).toHaveBeenCalledWith({ id: 'detail', slug: 'pad', from: 'news' })
  })

  it.each(cases)('%s', async (_name, href, routes, opened, prevented) => {
    const navigate = vi.fn()
    const fake = await withBridge(() => {
      const { event, cleanup } = clickOn(`<a href="${href}"><span>x</span></a>`, 'span')
      handlePostLinkClick(event, navigate)
      expect(event.preventDefault).toHaveBeenCalledTimes(prevented ? 1 : 0)
      cleanup()
    })
    expect(navigate.mock.calls.map((c) => c[0])).toEqual(routes)
    expect(fake.opened).toEqual(opened)
  })
})

describe('inner HTML', () => {
  // Backend HTML reaches the page only through RichHtml, which takes SafeHtml from the sanitiser or the markdown
  // converter; a second way in would bypass both.
  it('only RichHtml sets HTML in the application sources', () => {
    const src = path.resolve(__dirname, '../..')
    const files: string[] = []
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const p = path.join(dir, name)
        if (statSync(p).isDirectory()) walk(p)
        else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !p.includes(`${path.sep}testing${path.sep}`)) files.push(p)
      }
    }
    walk(src)
    const setters = files.filter((f) => /dangerouslySetInnerHTML|\.innerHTML\s*=|outerHTML\s*=|insertAdjacentHTML|createContextualFragment/.test(readFileSync(f, 'utf8')))
    expect(setters.map((f) => path.relative(src, f))).toEqual([path.join('features', 'content', 'components', 'RichHtml.tsx')])
  })
})
