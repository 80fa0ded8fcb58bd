import { useEffect, useState } from 'react'
import type { Session } from '@supabase/supabase-js'
import { backendClient, clearStoredSession } from '../client/backendClient'
import { releaseDevice } from '../client/device'
import { readSessionCache, writeSessionCache, type CachedSession } from '../client/session'
import { CartStore } from '../cart/stores/cart'
import { setMessage } from '../stores/authMessage'

/** undefined: not known yet; null: signed out. */
export type SessionValue = Session | CachedSession | null | undefined

// The user the watcher last reported; undefined before its first answer.
let lastUser: string | null | undefined

/**
 * What the previous user leaves behind goes when the user changes: the cart always, and on a switch to another
 * account the shared sign-in message too (a plain sign-out clears that in signOut, so a message set for the sign-in
 * screen that follows an ended session stays).
 */
export function followSessionUser(userId: string | null): void {
  if (lastUser && lastUser !== userId) {
    CartStore.getState().clear()
    if (userId) setMessage(null)
  }
  lastUser = userId
}

/** For tests: forget the user reported last. */
export function resetSessionUserForTests(): void {
  lastUser = undefined
}

/** The session watcher: the cache first, then the client's answer and every change it reports. */
export function useSessionWatcher(): SessionValue {
  const [value, setValue] = useState<SessionValue>(() => readSessionCache() ?? undefined)
  useEffect(() => {
    let alive = true
    const take = (session: Session | null) => {
      if (!alive) return
      followSessionUser(session?.user.id ?? null)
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
  // The sign-in screen that follows starts without the previous user's message or cart.
  setMessage(null)
  CartStore.getState().clear()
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
