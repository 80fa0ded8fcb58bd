// A real signed-in account on a devstack for tests that run outside a browser: the demo user's session from the
// backend stand-in, a paired device token from the maker API, and a fetch that sends the build's fixed addresses
// to that devstack's ports.
import { setting } from './appConfig'
import type { Devstack } from './devstack'

export const DEMO_USER = { email: 'demo@tanvo.test', password: 'tanvo-demo' }

export interface DevstackAccount {
  session: { access_token: string; expires_at: number; user: { id: string } } & Record<string, unknown>
  deviceToken: string
}

export async function signInDemo(ds: Devstack): Promise<DevstackAccount> {
  const res = await fetch(`${ds.backend}/auth/v1/token?grant_type=password`, {
    method: 'POST',
    headers: { apikey: setting('TANVO_BACKEND_PUBLISHABLE_KEY'), 'content-type': 'application/json' },
    body: JSON.stringify(DEMO_USER),
  })
  if (!res.ok) throw new Error(`devstack sign-in: ${res.status}`)
  const session = (await res.json()) as DevstackAccount['session']
  const pair = await fetch(`${ds.api}/api/launcher/pair`, {
    method: 'POST',
    headers: { authorization: `Bearer ${session.access_token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ deviceName: 'test' }),
  })
  if (!pair.ok) throw new Error(`devstack pairing: ${pair.status}`)
  const { device_token } = (await pair.json()) as { device_token: string }
  return { session, deviceToken: device_token }
}

/** A fetch for vi.stubGlobal: the build's maker origin and backend URL go to the devstack's ports. */
export function devstackFetch(ds: Devstack, real: typeof fetch = globalThis.fetch): typeof fetch {
  return routedFetch(ds.api, ds.backend, real)
}

/** A fetch for vi.stubGlobal that sends the build's maker origin to `api` and its backend URL to `backend`. */
export function routedFetch(api: string, backend: string, real: typeof fetch = globalThis.fetch): typeof fetch {
  const origin = setting('TANVO_WEB_ORIGIN')
  const backendUrl = setting('TANVO_BACKEND_URL')
  const rewrite = (url: string) =>
    url.startsWith(origin + '/') ? api + url.slice(origin.length) : url.startsWith(backendUrl + '/') ? backend + url.slice(backendUrl.length) : url
  return (input, init) => {
    if (input instanceof Request) return real(new Request(rewrite(input.url), input), init)
    return real(rewrite(input instanceof URL ? input.href : input), init)
  }
}

export interface HeldAnswers {
  fetch: typeof fetch
  /** Resolves when the first matching answer has arrived and is being held. */
  held: Promise<void>
  /** Hands the held answers (and every later one) to their callers. */
  release(): void
}

/**
 * A fetch for vi.stubGlobal over `inner` that holds the answers of requests whose URL matches: the request reaches
 * the server at once and its answer is made there, but the caller gets it only after release(). An answer that
 * arrives late, after the page has moved on, is tested this way.
 */
export function holdAnswers(inner: typeof fetch, match: (url: string) => boolean): HeldAnswers {
  let release: () => void = () => {}
  const released = new Promise<void>((r) => (release = r))
  let onHeld: () => void = () => {}
  const held = new Promise<void>((r) => (onHeld = r))
  const fetch: typeof globalThis.fetch = async (input, init) => {
    const res = await inner(input, init)
    if (!match(input instanceof Request ? input.url : String(input))) return res
    onHeld()
    await released
    return res
  }
  return { fetch, held, release }
}
