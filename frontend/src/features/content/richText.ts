// Creator and maker text turned into HTML the page may hold: an escape-first markdown converter for version notes,
// three sanitising profiles for backend HTML, and the click handling that keeps the webview on the application.
import DOMPurify from 'dompurify'
import { openUrl } from '../../platform'
import { WEB_ORIGIN } from '../../lib/settings'
import type { Route } from '../shell/stores'

/** Web and mail addresses only: the narrow profiles' URI rule and the test for opening the system browser. */
export const SAFE_LINK = /^(?:https?|mailto):/i

export const DESCRIPTION_TAGS = ['p', 'br', 'h2', 'h3', 'h4', 'blockquote', 'ul', 'ol', 'li', 'strong', 'b', 'em', 'i', 'u', 'code', 'pre', 'a']
export const BLOCK_TEXT_TAGS = ['p', 'h2', 'h3', 'blockquote', 'ul', 'ol', 'li', 'strong', 'em', 'u', 'br', 'a']
export const BLOCK_CLASSES = ['is-lead', 'is-caption', 'is-eyebrow']

/**
 * HTML that came out of a sanitising profile or the escaping markdown converter: the only kind `RichHtml` puts
 * into the page.
 */
export type SafeHtml = string & { readonly __safeHtml: true }

const safe = (html: string) => html as SafeHtml

export function escapeHtml(text: string): string {
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;')
}

/**
 * Inline rules over the escaped line. Safe by construction: every quote of the input is escaped, so only the
 * attributes emitted here have quotes, and a link URL must start with http:// or https://.
 */
export function markdownInline(line: string): string {
  return escapeHtml(line)
    .replace(/`([^`]+)`/g, '<code>$1</code>')
    .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
    .replace(/(^|[^A-Za-z0-9_])\*([^*\n]+)\*/g, '$1<em>$2</em>')
    .replace(/\[([^\]]+)\]\((https?:\/\/[^)]+)\)/g, '<a href="$2" target="_blank" rel="noopener noreferrer">$1</a>')
}

/** Version notes to HTML: headings, flat lists and one paragraph per line. The output needs no further sanitising. */
export function markdownToHtml(text: string): SafeHtml {
  const out: string[] = []
  let list: 'ul' | 'ol' | null = null
  const close = () => {
    if (list) out.push(`</${list}>`)
    list = null
  }
  const item = (kind: 'ul' | 'ol', rest: string) => {
    if (list !== kind) {
      close()
      out.push(`<${kind}>`)
      list = kind
    }
    out.push(`<li>${markdownInline(rest)}</li>`)
  }
  for (const raw of text.replace(/\r\n/g, '\n').split('\n')) {
    const line = raw.trimEnd()
    let m: RegExpMatchArray | null
    if (line.trim() === '') {
      close()
    } else if ((m = line.match(/^(#{1,3})\s+(.*)$/))) {
      close()
      const level = m[1]!.length + 2
      out.push(`<h${level}>${markdownInline(m[2]!)}</h${level}>`)
    } else if ((m = line.match(/^[-*]\s+(.*)$/))) {
      item('ul', m[1]!)
    } else if ((m = line.match(/^\d+\.\s+(.*)$/))) {
      item('ol', m[1]!)
    } else {
      close()
      out.push(`<p>${markdownInline(line)}</p>`)
    }
  }
  close()
  return safe(out.join('\n'))
}

export function sanitizeDescription(html: string): SafeHtml {
  return safe(DOMPurify.sanitize(html, {
    ALLOWED_TAGS: DESCRIPTION_TAGS,
    ALLOWED_ATTR: ['href'],
    ALLOWED_URI_REGEXP: SAFE_LINK,
  }))
}

export function sanitizePostBody(html: string): SafeHtml {
  return safe(
    DOMPurify.sanitize(html, {
      USE_PROFILES: { html: true, svg: true },
      FORBID_TAGS: ['form', 'input', 'button', 'select', 'textarea', 'iframe', 'base', 'style'],
    }),
  )
}

// Page blocks get an instance of their own, so the class hook never touches descriptions or blog bodies.
let blockPurifier: ReturnType<typeof DOMPurify> | null = null

function pageBlockPurifier() {
  if (blockPurifier) return blockPurifier
  const purifier = DOMPurify(window)
  purifier.addHook('afterSanitizeAttributes', (node) => {
    if (!(node instanceof Element) || !node.hasAttribute('class')) return
    const kept = (node.getAttribute('class') ?? '').split(/\s+/).filter((c) => BLOCK_CLASSES.includes(c))
    if (kept.length > 0) node.setAttribute('class', kept.join(' '))
    else node.removeAttribute('class')
  })
  blockPurifier = purifier
  return purifier
}

/** The page-block profile: `html` keeps the block tags, `text` keeps only text. */
export const pageBlockSanitizer = {
  html(html: string): SafeHtml {
    return safe(
      pageBlockPurifier().sanitize(html, {
        ALLOWED_TAGS: BLOCK_TEXT_TAGS,
        ALLOWED_ATTR: ['href', 'class'],
        ALLOWED_URI_REGEXP: SAFE_LINK,
      }),
    )
  },
  /**
   * Plain text for text nodes. Reads the sanitised fragment's text content, which decodes every entity once
   * (a non-breaking space included); decoding the serialised HTML by hand would miss those or decode twice.
   */
  text(html: string): string {
    const fragment = pageBlockPurifier().sanitize(html, {
      ALLOWED_TAGS: [],
      ALLOWED_ATTR: [],
      KEEP_CONTENT: true,
      RETURN_DOM_FRAGMENT: true,
    })
    return fragment?.textContent ?? ''
  },
}

interface LinkClick {
  target: EventTarget | null
  preventDefault(): void
}

// Image-map areas and SVG links (whose address may sit in xlink:href) navigate as well as HTML links do, and the
// blog profile keeps both, so every kind is caught.
const LINK_SELECTOR = 'a[href], area[href], a[*|href]'
const XLINK = 'http://www.w3.org/1999/xlink'

function linkOf(event: LinkClick): Element | null {
  const target = event.target
  if (!(target instanceof Element)) {
    return target instanceof Node ? (target.parentElement?.closest(LINK_SELECTOR) ?? null) : null
  }
  return target.closest(LINK_SELECTOR)
}

function rawHref(link: Element): string | null {
  return link.getAttribute('href') ?? link.getAttributeNS(XLINK, 'href')
}

function open(url: string) {
  // The user sees nothing of a failed open; the console line reaches the client log.
  openUrl(url).catch((e: unknown) => console.warn('[link] open failed:', e instanceof Error ? e.message : String(e)))
}

/** Click handler of description, page-block and version-note HTML: never navigates the webview. */
export function openExternalLink(event: LinkClick): void {
  const link = linkOf(event)
  if (!link) return
  event.preventDefault()
  let resolved: URL
  try {
    resolved = new URL(rawHref(link) ?? '', document.baseURI)
  } catch {
    return
  }
  // A relative link resolves to the application's own origin, which is no page for the system browser, even
  // where the app is served over http (development server, test rig).
  if (resolved.protocol === window.location.protocol && resolved.host === window.location.host) return
  if (SAFE_LINK.test(resolved.href)) open(resolved.href)
}

export type PostLink = { route: Route } | { external: string } | null

function decodeSegment(segment: string): string | null {
  try {
    return decodeURIComponent(segment)
  } catch {
    return null
  }
}

/** Where a link in a blog body leads: a screen of the app, a page in the system browser, or nowhere. */
export function resolvePostLink(href: string): PostLink {
  if (href.startsWith('/') && !href.startsWith('//')) {
    const path = href.split(/[?#]/, 1)[0]!
    let m: RegExpMatchArray | null
    if ((m = path.match(/^\/blog\/([^/]+)$/))) {
      const slug = decodeSegment(m[1]!)
      return slug === null ? null : { route: { id: 'post', slug } }
    }
    if (path === '/blog') return { route: { id: 'news' } }
    if (path === '/discover') return { route: { id: 'discover' } }
    if ((m = path.match(/^\/tools\/([^/]+)$/))) {
      const slug = decodeSegment(m[1]!)
      return slug === null ? null : { route: { id: 'detail', slug, from: 'news' } }
    }
    return { external: WEB_ORIGIN + href }
  }
  if (SAFE_LINK.test(href)) return { external: href }
  return null
}

/** Click handler of blog bodies: in-page anchors keep working, everything else goes through `resolvePostLink`. */
export function handlePostLinkClick(event: LinkClick, navigate: (route: Route) => void): void {
  const link = linkOf(event)
  const href = link ? rawHref(link) : null
  if (href == null || href.startsWith('#')) return
  event.preventDefault()
  const target = resolvePostLink(href)
  if (!target) return
  if ('route' in target) navigate(target.route)
  else open(target.external)
}
