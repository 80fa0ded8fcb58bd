// Answers in which the hosted backend refused the session, reported where the requests are made and acted on by the
// session gate. This module imports nothing, so the backend client can report here while the check that acts on a
// report uses the client.

/** "request": a request with the user's token was refused; "refresh": a refresh of the session was refused. */
export type SessionRefusal = 'request' | 'refresh'

const listeners = new Set<(refusal: SessionRefusal) => void>()

export function reportSessionRefusal(refusal: SessionRefusal): void {
  for (const listener of [...listeners]) listener(refusal)
}

/** Calls the listener for each report until the returned function is called. */
export function onSessionRefusal(listener: (refusal: SessionRefusal) => void): () => void {
  listeners.add(listener)
  return () => void listeners.delete(listener)
}

// A refresh refused for the token (unknown, used, revoked) ends the session; too many requests or a lost connection
// say nothing about it.
const refreshRefused = (status: number) => status >= 400 && status < 500 && status !== 408 && status !== 429

/**
 * Reports what a backend answer says about the session: a 401 to a request that carried a user's token (not the
 * publishable key), or a refused refresh.
 */
export function noteBackendAnswer(url: string, headers: Headers, status: number, publishableKey: string): void {
  if (/\/auth\/v1\/token\?(?:.*&)?grant_type=refresh_token(?:&|$)/.test(url)) {
    if (refreshRefused(status)) reportSessionRefusal('refresh')
    return
  }
  if (status !== 401) return
  const bearer = /^Bearer (.+)$/.exec(headers.get('Authorization') ?? '')?.[1]
  if (bearer && bearer !== publishableKey) reportSessionRefusal('request')
}
