// The catalogue's cards alone, built with the app's own Vite config and served under the launcher's policy, so
// the tests see the pictures, prices and the hover clip as a page using them will ship them.
import '../../src/index.css'
import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import { EmptyState } from '../../src/components'
import { ShowcaseCard, ToolTile } from '../../src/features/catalogue'
import { useRoute } from '../../src/features/shell'

const svg = (fill: string) => `data:image/svg+xml;base64,${btoa(`<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180"><rect width="320" height="180" fill="${fill}"/></svg>`)}`

const showcase = {
  id: 'pixel-forge',
  slug: 'pixel-forge',
  title: 'Pixel Forge',
  description: 'Draw sprites and animate them frame by frame.',
  categories: ['creative'],
  platforms: ['linux', 'windows', 'amiga'],
  price_eur: 20,
  sale_price_eur: 15,
  sale_reference_price_eur: 18,
  cover_url: svg('#7c3aed'),
  cover_meta: { zoom: 2, focal: { x: 0.25, y: '0.75' } },
  logo_url: svg('#db2777'),
  tool_media: [],
}

const clipTool = {
  cover_url: null,
  logo_url: null,
  tool_media: [
    { url: svg('#111'), type: 'screenshot', sort_order: 2 },
    { url: 'https://media.localhost/clips/dusk.mp4', type: 'clip', sort_order: 5 },
    { url: svg('#222'), type: 'screenshot', sort_order: 1 },
  ],
}

function Route() {
  return <output aria-label="Route">{JSON.stringify(useRoute())}</output>
}

function Harness() {
  return (
    <main className="grid w-[900px] grid-cols-3 gap-6 p-6">
      <section aria-label="Showcase">
        <ShowcaseCard tool={showcase} />
      </section>
      <section aria-label="Tiles">
        <ToolTile slug="dungeon-of-dusk" title="Dungeon of Dusk" tool={clipTool} badge="-20%" from="discover" />
        <ToolTile slug="no-picture" title="Quiet Tool" tool={{}} from="store" />
      </section>
      <section aria-label="Empty">
        <EmptyState title="Nothing found" hint="Try fewer filters." />
      </section>
      <Route />
    </main>
  )
}

const container = document.getElementById('root')
if (container)
  createRoot(container).render(
    <StrictMode>
      <Harness />
    </StrictMode>,
  )
