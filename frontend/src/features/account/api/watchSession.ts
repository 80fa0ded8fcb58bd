import { useEffect, useState } from 'react'
import type { Session } from '@supabase/supabase-js'
import { backendClient, clearStoredSession } from '../client/backendClient'
import { leaveDevice, releaseDevice } from '../client/device'
import { readSessionCache, writeSessionCache, type CachedSession } from '../client/session'
import { CartStore } from '../cart/stores/cart'
import { setMessage } from '../stores/authMessage'
import { closeEmailLinkGuard } from './signIn'

/** undefined: not known yet; null: signed out. */
export type SessionValue = Session | CachedSession | null | undefined

// The user the watcher last reported (undefined before its first answer) and that session's access token.
let lastUser: string | null | undefined
let lastToken: string | undefined

const leaveListeners = new Set<() => void>()

/**
 * Calls `listener` each time a signed-in user goes, by a sign-out or because another account took over, before any
 * screen sees the next user: what the areas keep of the user goes there. Returns the function that stops it.
 */
export function onUserLeave(listener: () => void): () => void {
  leaveListeners.add(listener)
  return () => void leaveListeners.delete(listener)
}

// What the previous user leaves behind in this area: the cart, and the door for e-mail links.
function leave(): void {
  CartStore.getState().clear()
  closeEmailLinkGuard()
  for (const listener of [...leaveListeners]) listener()
}

/**
 * Follows the reported session. When the user changes, what the previous one leaves behind goes: the cart, the
 * device link (given back with that session's token, since the new one is not its account's), what the other
 * areas keep (onUserLeave), and on a switch to another account the shared sign-in message too (a plain sign-out
 * clears that in signOut, so a message set for the sign-in screen that follows an ended session stays). Every
 * completed sign-in closes the door for e-mail links.
 */
export function followSessionUser(session: { user: { id: string }; access_token?: string } | null): void {
  const userId = session?.user.id ?? null
  if (userId) closeEmailLinkGuard()
  if (lastUser && lastUser !== userId) {
    leave()
    void leaveDevice(lastToken)
    if (userId) setMessage(null)
  }
  lastUser = userId
  lastToken = session?.access_token
}

/** For tests: forget the user reported last. */
export function resetSessionUserForTests(): void {
  lastUser = undefined
  lastToken = undefined
}

/** The session watcher: the cache first, then the client's answer and every change it reports. */
export function useSessionWatcher(): SessionValue {
  const [value, setValue] = useState<SessionValue>(() => readSessionCache() ?? undefined)
  useEffect(() => {
    let alive = true
    const take = (session: Session | null) => {
      if (!alive) return
      followSessionUser(session)
      setValue(session)
      writeSessionCache(session)
    }
    backendClient.auth
      .getSession()
      .then(({ data }) => take(data.session))
      .catch(() => take(null))
    const { data } = backendClient.auth.onAuthStateChange((_event, session) => take(session))
    return () => {
      alive = false
      data.subscription.unsubscribe()
    }
  }, [])
  return value
}

/** Ends the session on this device; when the backend cannot confirm, the stored session goes and the page reloads. */
export async function signOut(reload: () => void = () => location.reload()): Promise<void> {
  writeSessionCache(null)
  // The sign-in screen that follows starts without anything of the previous user, also when the page reloads
  // below; the device link goes back while its session still stands.
  setMessage(null)
  leave()
  lastUser = null
  await releaseDevice()
  let failure: unknown = null
  try {
    const { error } = await backendClient.auth.signOut({ scope: 'local' })
    if (error) failure = error
  } catch (e) {
    failure = e
  }
  if (!failure) return
  console.warn('sign out offline:', failure instanceof Error ? failure.message : String(failure))
  try {
    await clearStoredSession()
  } finally {
    reload()
  }
}
