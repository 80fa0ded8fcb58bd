// Where the user is: the current page and the one open overlay panel. Every page moves only through these two.
import { create } from 'zustand'

export type RouteId = 'store' | 'discover' | 'news' | 'post' | 'library' | 'detail'

export interface Route {
  id: RouteId | (string & {})
  slug?: string
  from?: 'store' | 'discover' | 'library' | 'news'
  category?: string
}

export type PanelId = 'search' | 'downloads' | 'cart' | 'settings'

interface PanelState {
  open: PanelId | null
  show(id: PanelId): void
  toggle(id: PanelId): void
  close(): void
}

export const PanelStore = create<PanelState>()((set, get) => ({
  open: null,
  show: (id) => set({ open: id }),
  toggle: (id) => set({ open: get().open === id ? null : id }),
  close: () => set({ open: null }),
}))

interface RouteState {
  route: Route
  navigate(route: Route): void
}

export const RouteStore = create<RouteState>()((set) => ({
  route: { id: 'store' },
  navigate: (route) => {
    PanelStore.getState().close()
    set({ route })
  },
}))

export const useRoute = () => RouteStore((s) => s.route)
export const useOpenPanel = () => PanelStore((s) => s.open)
export const navigate = (route: Route) => RouteStore.getState().navigate(route)

/** The header area a route belongs to: a product page opened from the library stays in "library". */
export function headerArea(route: Route): 'store' | 'library' {
  if (route.id === 'library' || (route.id === 'detail' && route.from === 'library')) return 'library'
  return 'store'
}

/** The main area's key: a new key remounts it, so a navigation starts at the top of the page. */
export function mainKey(route: Route): string {
  if (route.id === 'detail' || route.id === 'post') return `${route.id}:${route.slug ?? ''}`
  return route.id
}
