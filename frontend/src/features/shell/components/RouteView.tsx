import type { Route } from '../stores/navigation'

const PAGE_IDS = new Set(['store', 'discover', 'news', 'post', 'library', 'detail'])

// The store, discover, news, post, library and product pages come with their own areas; until they are wired in,
// each route shows an empty page frame.
function PageFrame({ route }: { route: Route }) {
  return <div data-page={route.id} className="min-h-full" />
}

/** The page of the current route; an unknown id shows nothing. */
export function RouteView({ route }: { route: Route }) {
  if (!PAGE_IDS.has(route.id)) return null
  return <PageFrame route={route} />
}
