// Pure session rules: freshness of a token and the short-lived signed-in copy in local storage.
export const SESSION_CACHE_KEY = 'tanvo-session-cache'
export const SESSION_CACHE_TTL_MS = 604_800_000
export const TOKEN_REFRESH_MARGIN_S = 30
export const SESSION_EXPIRED_MESSAGE = 'Session expired. Please sign in again.'

export class SessionExpiredError extends Error {
  constructor() {
    super(SESSION_EXPIRED_MESSAGE)
    this.name = 'SessionExpiredError'
  }
}

/** The parts of a session the frontend reads itself. */
export interface SessionLike {
  access_token?: string
  expires_at?: number
  user: { id: string }
}

/** A token that expires within the margin counts as stale. */
export function sessionIsFresh(session: Partial<SessionLike> | null | undefined, nowMs = Date.now()): boolean {
  if (!session?.access_token || typeof session.expires_at !== 'number') return false
  return session.expires_at > Math.floor(nowMs / 1000) + TOKEN_REFRESH_MARGIN_S
}

/** What the cache keeps: no token, only who is signed in and until when. */
export interface CachedSession {
  user: { id: string }
  expires_at?: number
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

export function readSessionCache(nowMs = Date.now()): CachedSession | null {
  const ls = storage()
  if (!ls) return null
  try {
    const raw = ls.getItem(SESSION_CACHE_KEY)
    if (!raw) return null
    const entry = JSON.parse(raw) as { session?: { user?: { id?: unknown }; expires_at?: unknown }; cachedAt?: unknown }
    const id = entry?.session?.user?.id
    if (typeof id !== 'string' || !id) return null
    if (typeof entry.cachedAt !== 'number' || nowMs - entry.cachedAt > SESSION_CACHE_TTL_MS) {
      ls.removeItem(SESSION_CACHE_KEY)
      return null
    }
    const expires = entry.session?.expires_at
    if (typeof expires === 'number' && expires * 1000 < nowMs) return null
    return typeof expires === 'number' ? { user: { id }, expires_at: expires } : { user: { id } }
  } catch {
    return null
  }
}

export function writeSessionCache(session: SessionLike | CachedSession | null, nowMs = Date.now()): void {
  const ls = storage()
  if (!ls) return
  try {
    if (!session) {
      ls.removeItem(SESSION_CACHE_KEY)
      return
    }
    const cached: CachedSession = { user: { id: session.user.id }, expires_at: session.expires_at }
    ls.setItem(SESSION_CACHE_KEY, JSON.stringify({ session: cached, cachedAt: nowMs }))
  } catch {
    // local storage full or refused: the gate just waits for the client then
  }
}
