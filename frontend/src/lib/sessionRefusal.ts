// When the hosted backend's authentication service has refused the session itself. Only that ends a session or
// counts as "nobody signed in": too many requests, a time limit, no answer, or an answer that is not the
// service's own (a proxy's error page) say nothing about the session.
import { isAuthApiError, isAuthSessionMissingError } from '@supabase/supabase-js'

/** No session is stored, or the service refused it with its own answer (4xx other than 408 and 429). */
export function refusesSession(error: unknown): boolean {
  if (isAuthSessionMissingError(error)) return true
  return isAuthApiError(error) && error.status >= 400 && error.status < 500 && error.status !== 408 && error.status !== 429
}
