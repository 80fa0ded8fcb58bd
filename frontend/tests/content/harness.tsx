// A page of the content pieces alone, built with the app's own Vite config and served under the launcher's policy,
// so the tests see exactly what a page using them will ship. ?s= picks the scene.
import '../../src/index.css'
import { createRoot } from 'react-dom/client'
import { StrictMode, useState } from 'react'
import {
  handlePostLinkClick,
  ImageCarousel,
  markdownToHtml,
  openExternalLink,
  PageBlocks,
  ProductDescription,
  resolvePageBlocks,
  normalizePageBlocks,
  RichHtml,
  sanitizeDescription,
  sanitizePostBody,
  StoryBody,
} from '../../src/features/content'
// The stores alone: the shell's index would bring every page along.
import { loadEffects, navigate, useRoute } from '../../src/features/shell/stores'
import { IMAGES, MARKDOWN_CORPUS, POST_LINKS, STORY_BODY, XSS_CORPUS } from './fixtures'

declare global {
  interface Window {
    __xss(what: unknown): void
    __xssRuns: unknown[]
  }
}
window.__xssRuns = []
window.__xss = (what) => void window.__xssRuns.push(what)

function Route() {
  return <output aria-label="Route">{JSON.stringify(useRoute())}</output>
}

function Xss() {
  // Each payload on its own, so that one that swallows the markup after it cannot hide the others.
  const blocks = XSS_CORPUS.flatMap((html) => [
    { type: 'text', html },
    { type: 'features', items: [{ title: html, text: html }] },
  ])
  return (
    <main>
      <section aria-label="Description" onClick={openExternalLink}>
        {XSS_CORPUS.map((html, i) => (
          <RichHtml key={i} html={sanitizeDescription(html)} />
        ))}
      </section>
      <section aria-label="Page blocks">
        <ProductDescription tool={{ page_blocks: blocks.slice(0, 40), tool_media: [] }} />
        <ProductDescription tool={{ page_blocks: blocks.slice(40), tool_media: [] }} />
        <ProductDescription tool={{ page_blocks: XSS_CORPUS.map((html) => ({ type: 'mediaText', mediaId: 'm', html })), tool_media: [] }} />
      </section>
      <section aria-label="Post body">
        {XSS_CORPUS.map((html, i) => (
          <StoryBody key={i} html={sanitizePostBody(html)} className="article-body" onClick={(e) => handlePostLinkClick(e, navigate)} />
        ))}
      </section>
      <section aria-label="Notes" onClick={openExternalLink}>
        <RichHtml html={markdownToHtml(MARKDOWN_CORPUS)} className="changelog-md" />
      </section>
      <Route />
    </main>
  )
}

function Story() {
  // ?tall=1 gives the chart a portrait shape far taller than any window.
  const tall = new URLSearchParams(location.search).get('tall') === '1'
  const body = tall ? STORY_BODY.replace('viewBox="0 0 200 100" width="400" height="200"', 'viewBox="0 0 100 500" width="400" height="2000"') : STORY_BODY
  return (
    <main aria-label="Main" className="tanvo-scroll h-screen overflow-y-auto">
      <div className="mx-auto max-w-3xl p-6">
        <StoryBody html={sanitizePostBody(body)} className="article-body" />
      </div>
    </main>
  )
}

function Links() {
  const body = POST_LINKS.map((href, i) => `<p><a href="${href}">link ${i}</a></p>`).join('') + '<div style="height:150vh"></div><h2 id="part-2">Part 2</h2>'
  return (
    <main>
      <StoryBody html={sanitizePostBody(body)} className="article-body" onClick={(e) => handlePostLinkClick(e, navigate)} />
      <Route />
    </main>
  )
}

function Media() {
  const [shown, setShown] = useState(true)
  const media = IMAGES.map((url, i) => ({ id: `i${i}`, url, type: 'screenshot' }))
  const blocks = normalizePageBlocks([
    { type: 'image', mediaIds: ['i0', 'i1', 'i2'], view: 'slides' },
    { type: 'image', mediaIds: ['i0'], view: 'iphone', aspect: '1:1' },
    { type: 'video', url: 'https://www.youtube.com/watch?v=dQw4w9WgXcQ' },
  ])
  return (
    <main className="mx-auto max-w-3xl p-6">
      <button type="button" onClick={() => setShown((s) => !s)}>
        Toggle blocks
      </button>
      {shown && <PageBlocks items={resolvePageBlocks(blocks, media, null, null)} />}
    </main>
  )
}

function Carousel() {
  const peek = new URLSearchParams(location.search).get('peek') === '1'
  const [opened, setOpened] = useState<number | null>(null)
  return (
    <main className="mx-auto max-w-3xl p-6">
      <ImageCarousel
        images={IMAGES}
        framing={{ view: 'plain', aspect: '16:9', fit: 'cover', zoom: 1, focal: { x: 0.5, y: 0.5 } }}
        peek={peek}
        onOpen={setOpened}
      />
      <output aria-label="Opened">{opened === null ? '' : String(opened)}</output>
      <p style={{ height: 200 }}>Below the carousel</p>
    </main>
  )
}

const scenes: Record<string, () => React.JSX.Element> = { xss: Xss, story: Story, links: Links, media: Media, carousel: Carousel }
const Scene = scenes[new URLSearchParams(location.search).get('s') ?? ''] ?? (() => <p>unknown scene</p>)

void loadEffects().then(() => {
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <Scene />
    </StrictMode>,
  )
})
