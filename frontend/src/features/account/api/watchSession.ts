import { useEffect, useState } from 'react'
import type { Session } from '@supabase/supabase-js'
import { backendClient, clearStoredSession } from './backendClient'
import { releaseDevice } from './device'
import { readSessionCache, writeSessionCache, type CachedSession } from './session'

/** undefined: not known yet; null: signed out. */
export type SessionValue = Session | CachedSession | null | undefined

/** The session watcher: the cache first, then the client's answer and every change it reports. */
export function useSessionWatcher(): SessionValue {
  const [value, setValue] = useState<SessionValue>(() => readSessionCache() ?? undefined)
  useEffect(() => {
    let alive = true
    const take = (session: Session | null) => {
      if (!alive) return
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
