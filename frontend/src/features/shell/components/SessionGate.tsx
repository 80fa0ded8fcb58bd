import { useEffect, useRef } from 'react'
import { getCurrentLinks, listen, onOpenUrl } from '../../../platform'
import { useCatalogueShell } from '../api/shellSources'
import { handleDeepLink } from '../api/deepLinks'
import { watchUserLeaves } from '../api/userLeaves'
import { AppShell, updateTrayUser } from './AppShell'
import { WindowChrome } from '../../../components'
import { navigate } from '../stores/navigation'
import {
  getDeviceToken,
  checkStoredSession,
  watchSessionRefusals,
  useSessionWatcher,
  LoadingScreen,
  SignInScreen,
  TwoFactorGate,
  AgeGate,
} from '../../account'

// Links reach the frontend only here: the start-up links, later ones, and the browser's sign-in callback.
function useDeepLinks() {
  useEffect(() => {
    let alive = true
    const offs: Array<() => void> = []
    const keep = (off: () => void) => (alive ? offs.push(off) : off())
    getCurrentLinks()
      .then((links) => {
        if (alive && links?.[0]) void handleDeepLink(links[0])
      })
      .catch(() => {})
    onOpenUrl((urls) => void handleDeepLink(urls?.[0]))
      .then(keep)
      .catch(() => {})
    listen('oauth://callback', (payload) => void handleDeepLink(payload))
      .then(keep)
      .catch(() => {})
    return () => {
      alive = false
      for (const off of offs) off()
    }
  }, [])
}

/** The application after sign-in: pairs the device and confirms the stored session in the background. */
function SignedInShell() {
  useEffect(() => {
    getDeviceToken().catch((e: unknown) => console.warn('device pairing failed:', e))
    const stop = watchSessionRefusals()
    void checkStoredSession()
    return stop
  }, [])
  const catalogue = useCatalogueShell()
  return <AppShell username={catalogue.username} avatarUrl={catalogue.avatarUrl} accountLoading={catalogue.profileLoading} panels={{ search: catalogue.search }} />
}

export function SessionGate() {
  // Before the watcher's first answer, so that no change of user goes unseen.
  useEffect(() => watchUserLeaves(), [])
  const session = useSessionWatcher()
  useDeepLinks()
  const hadSession = useRef(false)
  useEffect(() => {
    if (session) hadSession.current = true
    if (session !== null) return
    void updateTrayUser(null)
    // The next sign-in starts on the store, not in the panel or on the page that was open at sign-out.
    if (hadSession.current) navigate({ id: 'store' })
    hadSession.current = false
  }, [session])

  let content
  if (session === undefined) {
    content = (
      <>
        <WindowChrome />
        <LoadingScreen />
      </>
    )
  } else if (session === null) {
    content = (
      <>
        <WindowChrome />
        <SignInScreen />
      </>
    )
  } else {
    // Keyed by the user: another account gets a fresh second-factor check, a token refresh does not.
    content = (
      <TwoFactorGate key={session.user.id} session={session}>
        <SignedInShell />
      </TwoFactorGate>
    )
  }
  return <AgeGate signedIn={Boolean(session)}>{content}</AgeGate>
}
