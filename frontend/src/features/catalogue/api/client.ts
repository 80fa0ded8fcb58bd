// The one place the catalogue reaches the account area: the hosted backend's client and the user it confirms.
import type { SupabaseClient } from '@supabase/supabase-js'
import { backendClient } from '../../account/client'
import { refusesSession } from '../../../lib/sessionRefusal'
import { BACKEND_PUBLISHABLE_KEY, BACKEND_URL } from '../../../lib/settings'
import { timedFetch } from '../../../lib/timedFetch'

export async function tablesClient(): Promise<SupabaseClient> {
  return backendClient
}

/**
 * The signed-in user's id as the hosted authentication service confirms it; null without a session and when the
 * check fails (offline included), so every query that needs a user yields its empty result.
 */
export async function confirmedUserId(client: SupabaseClient): Promise<string | null> {
  try {
    const { data, error } = await client.auth.getUser()
    if (error) return null
    return data.user?.id ?? null
  } catch {
    return null
  }
}

/** Who the library is for: a confirmed user, nobody, or not known because the service could not be reached. */
export type UserCheck = { kind: 'user'; userId: string } | { kind: 'none' } | { kind: 'unreachable' }

/** How long the user check may take before the service counts as unreachable. */
export const USER_CHECK_LIMIT_MS = 10_000

/** Rejects with `text` when `p` has not settled within `ms`. */
export function withinTime<T>(p: Promise<T>, ms: number, text: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(text)), ms)
    p.then(
      (v) => {
        clearTimeout(timer)
        resolve(v)
      },
      (e: unknown) => {
        clearTimeout(timer)
        reject(e instanceof Error ? e : new Error(String(e)))
      },
    )
  })
}

/**
 * Like confirmedUserId, but only a refusal of the session itself is "nobody": any other failure of the check (no
 * connection, too many requests, an answer that is not the service's own) is "unreachable", so the library can
 * serve its snapshot.
 */
export async function checkUser(client: SupabaseClient, limitMs = USER_CHECK_LIMIT_MS): Promise<UserCheck> {
  // A refused connection shows at once in a plain request of its own; the client's call may first wait for a
  // refresh of a stale token, which the client retries with growing pauses for many seconds.
  // The client keeps its address and key to itself; the probe asks the same service.
  const own = client as unknown as { supabaseUrl?: unknown; supabaseKey?: unknown }
  const url = typeof own.supabaseUrl === 'string' ? own.supabaseUrl : BACKEND_URL
  const apikey = typeof own.supabaseKey === 'string' ? own.supabaseKey : BACKEND_PUBLISHABLE_KEY
  const noAnswer = timedFetch(`${url.replace(/\/$/, '')}/auth/v1/health`, { headers: { apikey } }).then(
    () => new Promise<never>(() => {}),
    () => Promise.reject(new Error('no answer')),
  )
  noAnswer.catch(() => {})
  try {
    const { data, error } = await withinTime(Promise.race([client.auth.getUser(), noAnswer]), limitMs, 'user check timed out')
    if (error) return refusesSession(error) ? { kind: 'none' } : { kind: 'unreachable' }
    return data.user?.id ? { kind: 'user', userId: data.user.id } : { kind: 'none' }
  } catch {
    return { kind: 'unreachable' }
  }
}

/** The user of the session stored on this device, read without asking the service; null when there is none. */
export { storedSessionUserId } from '../../account/client'
