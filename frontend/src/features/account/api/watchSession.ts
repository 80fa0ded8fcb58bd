import { useEffect, useRef, useState } from 'react'
import type { Session } from '@supabase/supabase-js'
import { refusesSession } from '../../../lib/sessionRefusal'
import { backendClient, clearStoredSession, readStoredSession } from '../client/backendClient'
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
  // A user known only from this device (no token) keeps the token seen last for that user.
  if (session?.access_token || userId !== lastUser) lastToken = session?.access_token
  lastUser = userId
}

/** For tests: forget the user reported last. */
export function resetSessionUserForTests(): void {
  lastUser = undefined
  lastToken = undefined
}

/** The user of the session stored on this device, as the cache holds one: no token. */
async function storedUser(): Promise<CachedSession | null> {
  const stored = await readStoredSession()
  return stored && { user: { id: stored.user.id }, expires_at: stored.expires_at }
}

/**
 * The session watcher: the cache first, then the session stored on this device, then the client's answer and
 * every change it reports. Only the backend refusing the session, or none being stored, is "signed out": when the
 * client answers "no session" because it could not renew a stale token (no connection, no answer in time), the
 * stored user stays signed in while the client keeps the session and tries again on its own schedule.
 */
export function useSessionWatcher(): SessionValue {
  const [value, setValue] = useState<SessionValue>(() => readSessionCache() ?? undefined)
  const firstValue = useRef(value)
  useEffect(() => {
    let alive = true
    let answered = false
    let storedRead = false
    const keep = (stored: CachedSession) => {
      followSessionUser(stored)
      setValue((shown) => (shown?.user.id === stored.user.id ? shown : stored))
    }
    // The user on screen before any answer is the one who leaves when the answer is nobody.
    if (firstValue.current) followSessionUser(firstValue.current)
    // A stale token needs the backend before the client answers, which offline takes its retries' time: the
    // stored user shows meanwhile.
    const stored = storedUser()
      .catch(() => null)
      .then((found) => {
        storedRead = true
        if (alive && !answered && !firstValue.current && found) keep(found)
        return found
      })
    const take = (session: Session | null) => {
      if (!alive) return
      // After the stored user, in order: for an answer of nobody, that is the user who leaves.
      if (!storedRead) return void stored.then(() => take(session))
      answered = true
      followSessionUser(session)
      setValue(session)
      writeSessionCache(session)
    }
    const unanswered = async () => {
      const found = await stored
      if (!alive) return
      if (!found) return take(null)
      answered = true
      keep(found)
    }
    backendClient.auth
      .getSession()
      .then(({ data, error }) => (data.session || !error || refusesSession(error) ? take(data.session) : unanswered()))
      .catch(unanswered)
    // The first report is the answer asked for above without its reason, so it is left to that.
    const { data } = backendClient.auth.onAuthStateChange((event, session) => {
      if (event !== 'INITIAL_SESSION') take(session)
    })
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
