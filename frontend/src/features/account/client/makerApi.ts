// The one client of the maker's REST API: cart, order, device pairing, download address and play time all go
// through makerRequest. Its contract:
// - every request carries "Authorization: Bearer" with a current token (getAccessToken, which refreshes a stale
//   one and fails with SessionExpiredError), or with the token the caller already holds;
// - the whole exchange, body included, ends within the time limit; no answer in time and no connection fail with
//   an UnreachableError whose text says the service cannot be reached;
// - a 401 fails with SessionExpiredError and is reported once as a refused request, so the session gate can decide
//   whether the session has ended (not for a token the caller marks as an ended session's);
// - any other status comes back with the body unparsed, so a caller looks at the status first, and json() of a
//   body that is not JSON (a proxy's error page) is undefined instead of a parse error.
import { WEB_ORIGIN } from '../../../lib/settings'
import { timedExchange } from '../../../lib/timedFetch'
import { getAccessToken } from './backendClient'
import { SessionExpiredError } from './session'
import { reportSessionRefusal } from './sessionRefusals'

export interface MakerRequest {
  method?: 'GET' | 'POST' | 'DELETE'
  /** A body, sent as JSON with "Content-Type: application/json". */
  json?: unknown
  /** Further headers, such as the device header. */
  headers?: Record<string, string>
  /** The bearer token to send instead of asking getAccessToken. */
  token?: string
  /** `token` belongs to a session that has ended: its 401 says nothing about the current session. */
  endedSession?: boolean
}

export interface MakerAnswer {
  status: number
  /** The status is 2xx. */
  ok: boolean
  /** The body as it came ("" for none). */
  text: string
  /** The body as JSON, or undefined when it is not JSON. */
  json(): unknown
}

function answer(status: number, text: string): MakerAnswer {
  return {
    status,
    ok: status >= 200 && status <= 299,
    text,
    json() {
      try {
        return JSON.parse(text) as unknown
      } catch {
        return undefined
      }
    },
  }
}

/** Sends `path` (beginning "/api/") to the maker's API; see the contract above. */
export async function makerRequest(path: string, request: MakerRequest = {}): Promise<MakerAnswer> {
  const token = request.token ?? (await getAccessToken())
  const headers: Record<string, string> = { ...request.headers, Authorization: `Bearer ${token}` }
  if (request.json !== undefined) headers['Content-Type'] = 'application/json'
  const { status, text } = await timedExchange(WEB_ORIGIN + path, {
    method: request.method ?? 'GET',
    headers,
    body: request.json === undefined ? undefined : JSON.stringify(request.json),
  })
  if (status === 401) {
    if (!request.endedSession) reportSessionRefusal('request')
    throw new SessionExpiredError()
  }
  return answer(status, text)
}

/** The `error` text of a JSON answer, when it has a non-empty one. */
export function answerError(res: MakerAnswer): string | null {
  const body = res.json()
  const error = body && typeof body === 'object' ? (body as { error?: unknown }).error : undefined
  return typeof error === 'string' && error ? error : null
}
