import { useEffect, useMemo, type ReactNode } from 'react'
import { invoke } from '../../../platform'
import { CartStore, CheckoutPanel } from '../../account'
import { useAgeHidden, StoreNav } from '../../catalogue'
import { checkToolUpdates, DownloadsPanel, InstallsStore, listenInstallEvents, useInstalls } from '../../library'
import { headerArea, mainKey, navigate, useRoute } from '../stores/navigation'
import { ErrorBoundary, FailureNote, PAGE_FAILED_TEXT } from './ErrorBoundary'
import { AppHeader } from './AppHeader'
import { PanelHost, type PanelHostProps } from './PanelHost'
import { RouteView } from './RouteView'

/** Shows the signed-in user's name in the tray menu; failures never reach the user. */
export function updateTrayUser(name: string | null): Promise<void> {
  return invoke('set_tray_user', { name }).then(
    () => {},
    () => {},
  )
}

export interface AppShellProps {
  username?: string | null
  avatarUrl?: string | null
  /** The profile is still loading (the account button shows no initial yet). */
  accountLoading?: boolean
  /** The store navigation bar, shown in the store area. */
  storeNav?: ReactNode
  panels?: PanelHostProps
}

export function AppShell({ username = null, avatarUrl = null, accountLoading = false, storeNav, panels }: AppShellProps) {
  const route = useRoute()
  const downloads = useInstalls((s) => s.entries)
  // The badge counts what the cart panel shows: items the parental lock hides are left out.
  const cartItems = CartStore((s) => s.items)
  const cartIds = useMemo(() => cartItems.map((i) => i.tool_id), [cartItems])
  const cartCount = cartIds.length - useAgeHidden(cartIds).size
  useEffect(() => {
    void updateTrayUser(username)
  }, [username])
  useEffect(() => {
    // Install events first, then the installed state; the daily tool update looks at what hydration found.
    listenInstallEvents().catch(() => {})
    InstallsStore.getState()
      .hydrate()
      .then(() => {
        const { manifests, running } = InstallsStore.getState()
        return checkToolUpdates(manifests, running)
      })
      .catch(() => {})
    // Never fails: a failed read lands in the cart's own error, which the cart panel shows.
    void CartStore.getState().refresh()
  }, [])

  return (
    <div className="flex h-full flex-col">
      <AppHeader username={username} avatarUrl={avatarUrl} accountLoading={accountLoading} downloads={[...downloads.values()]} cartCount={cartCount} />
      {headerArea(route) === 'store' && (storeNav ?? <StoreNav />)}
      <main key={mainKey(route)} className="tanvo-scroll min-h-0 flex-1 overflow-y-auto">
        <ErrorBoundary
          where={`page ${route.id}`}
          fallback={(reset) => (
            <FailureNote
              text={PAGE_FAILED_TEXT}
              actions={[
                { label: 'Try again', onClick: reset },
                {
                  label: 'Back to the store',
                  ghost: true,
                  onClick: () => {
                    reset()
                    navigate({ id: 'store' })
                  },
                },
              ]}
            />
          )}
        >
          <RouteView route={route} />
        </ErrorBoundary>
      </main>
      <PanelHost {...panels} downloads={panels?.downloads ?? <DownloadsPanel />} cart={panels?.cart ?? <CheckoutPanel />} />
    </div>
  )
}
