// What the application shell takes from the catalogue: the user's name and avatar for the header and the tray,
// the search panel's two sources, and the owned-ids refresh at every mount of the shell.
import { createElement, useEffect, useMemo } from 'react'
import type { SearchPanelProps, SearchTool } from '../components/SearchPanel'
import { useOpenPanel } from '../stores/navigation'
import { ToolImage, priceText, type PictureFields, loadLibrary, refreshOwnedToolIds, useToolSearch, useUserProfile } from '../../catalogue'
import { useAgeLimit, ageAllowed } from '../stores/parentalLock'
import { useAsyncData } from '../../../lib/useAsyncData'

const NO_CATEGORIES: readonly string[] = []

/** A search entry's icon: the tool's logo, else the first letter of its title. */
function searchPicture(tool: PictureFields & { title: string }) {
  return createElement(ToolImage, { tool, title: tool.title, variant: 'icon', letterClassName: 'text-base' })
}
const never = new Promise<never>(() => {})

/** Store results for the search panel: the popular order, no categories, priced hints. */
export function useSearchResults(query: string): readonly SearchTool[] {
  const { items } = useToolSearch({ q: query, categories: NO_CATEGORIES, sort: 'popular' })
  return useMemo(() => items.map((t) => ({ id: t.id, slug: t.slug, title: t.title, age_rating: t.age_rating, hint: priceText(t), picture: searchPicture(t) })), [items])
}

/**
 * The library while the search panel is open (it loads anew each time the panel opens, and keeps the last list
 * while it is closed), age-limited like useLibrary.
 */
export function useSearchLibrary(active: boolean): readonly SearchTool[] {
  const { data } = useAsyncData(() => (active ? loadLibrary() : never), [active])
  const limit = useAgeLimit()
  return useMemo(
    () => (data ?? []).filter((e) => ageAllowed(e.tools.age_rating, limit)).map((e) => ({ id: e.tools.id, slug: e.tools.slug, title: e.tools.title, age_rating: e.tools.age_rating, picture: searchPicture(e.tools) })),
    [data, limit],
  )
}

export interface CatalogueShell {
  username: string | null
  avatarUrl: string | null
  profileLoading: boolean
  search: SearchPanelProps
}

export function useCatalogueShell(): CatalogueShell {
  useEffect(() => {
    refreshOwnedToolIds().catch(() => {})
  }, [])
  const profileLoad = useUserProfile()
  const profile = profileLoad.data
  // A start whose profile load got no answer asks again when the window comes back or the network does; until
  // then the account button shows no initial rather than "?", which would say nobody is signed in.
  const { reload } = profileLoad
  const unknown = profile === undefined && profileLoad.error !== null
  useEffect(() => {
    if (!unknown) return
    window.addEventListener('focus', reload)
    window.addEventListener('online', reload)
    return () => {
      window.removeEventListener('focus', reload)
      window.removeEventListener('online', reload)
    }
  }, [unknown, reload])
  const library = useSearchLibrary(useOpenPanel() === 'search')
  return {
    username: profile?.username ?? null,
    avatarUrl: profile?.avatar_url ?? null,
    profileLoading: profileLoad.loading || unknown,
    search: { library, useResults: useSearchResults },
  }
}
