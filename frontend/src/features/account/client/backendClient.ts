// The one client of the hosted backend. Its session lives in the shell's protected store file auth.json (never in
// local storage), under "session"; a pending PKCE verifier under "session-code-verifier".
import { createClient, type Session, type SupabaseClient } from '@supabase/supabase-js'
import { loadStoreFile, type StoreFile } from '../../../platform'
import { BACKEND_PUBLISHABLE_KEY, BACKEND_URL } from '../../../lib/settings'
import { refusesSession } from '../../../lib/sessionRefusal'
import { timedFetch, UNREACHABLE_TEXT, UnreachableError } from '../../../lib/timedFetch'
import { SessionExpiredError, sessionIsFresh } from './session'
import { noteBackendAnswer } from './sessionRefusals'

export const AUTH_STORE_FILE = 'auth.json'
export const SESSION_STORAGE_KEY = 'session'
export const CODE_VERIFIER_KEY = 'session-code-verifier'

let authStore: Promise<StoreFile> | undefined
function auth(): Promise<StoreFile> {
  if (!authStore) {
    authStore = loadStoreFile(AUTH_STORE_FILE)
    authStore.catch(() => (authStore = undefined))
  }
  return authStore
}

/** The client's storage adapter over auth.json: values that are not texts read as absent. */
export const sessionStore = {
  async getItem(key: string): Promise<string | null> {
    const value = await (await auth()).get(key)
    return typeof value === 'string' ? value : null
  },
  async setItem(key: string, value: string): Promise<void> {
    const store = await auth()
    await store.set(key, value)
    await store.save()
  },
  async removeItem(key: string): Promise<void> {
    const store = await auth()
    await store.delete(key)
    await store.save()
  },
}

/** The client's fetch: the time limit, and each answer that refuses the session is reported. */
async function backendFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const res = await timedFetch(input, init)
  const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url
  noteBackendAnswer(url, new Headers(init?.headers ?? (input instanceof Request ? input.headers : undefined)), res.status, BACKEND_PUBLISHABLE_KEY)
  return res
}

let made: SupabaseClient | undefined
function client(): SupabaseClient {
  made ??= createClient(BACKEND_URL, BACKEND_PUBLISHABLE_KEY, {
    auth: {
      storage: sessionStore,
      storageKey: SESSION_STORAGE_KEY,
      persistSession: true,
      autoRefreshToken: true,
      detectSessionInUrl: false,
      flowType: 'pkce',
    },
    global: { fetch: backendFetch },
  })
  return made
}

/**
 * The client, made at its first use: a new client restores the stored session and starts its refresh timer at
 * once, and every area's requests import this module, so importing one of their screens must not do that. Its
 * methods are bound to the client, as its own calls expect.
 */
export const backendClient: SupabaseClient = new Proxy({} as SupabaseClient, {
  get(_empty, key) {
    const c = client()
    const value: unknown = Reflect.get(c, key)
    return typeof value === 'function' ? value.bind(c) : value
  },
})

/**
 * A current access token, refreshed first when it is stale; fails with SessionExpiredError, or with an
 * UnreachableError when the refresh got no answer (the session stands, only this request cannot be made now).
 */
export async function getAccessToken(): Promise<string> {
  const { data } = await backendClient.auth.getSession()
  const session: Session | null = data.session
  if (session && sessionIsFresh(session)) return session.access_token
  const refreshed = await backendClient.auth.refreshSession()
  const token = refreshed.data.session?.access_token
  if (!refreshed.error && token) return token
  if (refreshed.error && !refusesSession(refreshed.error)) throw new UnreachableError(UNREACHABLE_TEXT, { cause: refreshed.error })
  throw new SessionExpiredError()
}

export async function authHeaders(): Promise<{ Authorization: string }> {
  return { Authorization: `Bearer ${await getAccessToken()}` }
}

/** Removes the stored session and then a pending code verifier. */
export async function clearStoredSession(): Promise<void> {
  await sessionStore.removeItem(SESSION_STORAGE_KEY)
  await sessionStore.removeItem(CODE_VERIFIER_KEY)
}

/** What the frontend reads of the session kept in auth.json: who, until when, the token's claims, the factors. */
export interface StoredSession {
  access_token?: string
  expires_at?: number
  user: { id: string; factors: ReadonlyArray<{ status?: unknown }> }
}

/** The session kept in auth.json, read without the network; null when none is stored or readable. */
export async function readStoredSession(): Promise<StoredSession | null> {
  try {
    const raw = await sessionStore.getItem(SESSION_STORAGE_KEY)
    if (!raw) return null
    const s = JSON.parse(raw) as { access_token?: unknown; expires_at?: unknown; user?: { id?: unknown; factors?: unknown } } | null
    const id = s?.user?.id
    if (typeof id !== 'string' || !id) return null
    const factors: unknown[] = Array.isArray(s.user?.factors) ? s.user.factors : []
    return {
      access_token: typeof s.access_token === 'string' ? s.access_token : undefined,
      expires_at: typeof s.expires_at === 'number' ? s.expires_at : undefined,
      user: { id, factors: factors.filter((f): f is { status?: unknown } => typeof f === 'object' && f !== null) },
    }
  } catch {
    return null
  }
}

/** The user id of the session kept in auth.json, read without the network; null when none is stored or readable. */
export async function storedSessionUserId(): Promise<string | null> {
  return (await readStoredSession())?.user.id ?? null
}
