import { useEffect } from 'react'
import { HeaderButton, Icon, KeyHint, Logo, cx, dragRegion, WindowControls } from '../../../components'
import { headerArea, navigate, PanelStore, useOpenPanel, useRoute } from '../stores/navigation'
import { AccountButton, CartButton, DownloadsButton, type DownloadEntry } from './HeaderButtons'

/** Ctrl+K or Cmd+K (any case, Shift allowed) opens the search panel. */
export function isSearchShortcut(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey'>): boolean {
  return (e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'k'
}

export interface AppHeaderProps {
  username: string | null
  avatarUrl: string | null
  /** The profile is still loading. */
  accountLoading?: boolean
  downloads?: readonly DownloadEntry[]
  cartCount?: number
}

export function AppHeader({ username, avatarUrl, accountLoading, downloads, cartCount }: AppHeaderProps) {
  const area = headerArea(useRoute())
  const open = useOpenPanel()

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isSearchShortcut(e)) return
      e.preventDefault()
      PanelStore.getState().show('search')
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [])

  const areaItem = (id: 'store' | 'library', label: string) => (
    <button
      type="button"
      aria-current={area === id ? 'page' : undefined}
      onClick={() => navigate({ id })}
      className={cx('px-1 py-1 text-sm font-medium transition-colors', area === id ? 'text-text underline decoration-2 underline-offset-8' : 'text-text-soft hover:text-text')}
    >
      {label}
    </button>
  )

  return (
    // At the window's minimum width (900 px) the search field gives way first, so the window buttons stay in view.
    <header {...dragRegion} className="relative z-30 flex h-14 shrink-0 items-center gap-4 border-b border-border pl-5 lg:gap-6">
      <Logo className="pointer-events-none h-7 w-auto shrink-0" />
      <nav aria-label="Areas" className="flex shrink-0 items-center gap-5">
        {areaItem('store', 'Store')}
        {areaItem('library', 'Library')}
      </nav>
      <div {...dragRegion} className="flex min-w-0 flex-1 justify-center self-stretch py-2.5">
        <button
          type="button"
          aria-label="Search apps, games and your library"
          aria-expanded={open === 'search'}
          onClick={() => PanelStore.getState().show('search')}
          className="flex w-full min-w-0 max-w-[420px] items-center gap-2 rounded-lg border border-border bg-surface px-3 text-sm text-muted hover:text-text-soft"
        >
          <Icon name="search" size={16} />
          <span className="flex-1 truncate text-left">Search apps, games and your library</span>
          <KeyHint>Ctrl K</KeyHint>
        </button>
      </div>
      <div className="flex shrink-0 items-center gap-1">
        <DownloadsButton entries={downloads} />
        <CartButton count={cartCount} />
        <HeaderButton label="Settings" open={open === 'settings'} onClick={() => PanelStore.getState().toggle('settings')}>
          <Icon name="gear" />
        </HeaderButton>
        <AccountButton username={username} avatarUrl={avatarUrl} loading={accountLoading} />
      </div>
      <WindowControls className="self-start border-l border-border" />
    </header>
  )
}
