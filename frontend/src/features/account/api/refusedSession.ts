// A stored session that the hosted backend no longer accepts (revoked, or the backend forgot its sessions) ends
// on this device with the "Session expired" text on the sign-in screen. A backend that cannot be reached is no
// refusal: the session stays, and the pages show that they cannot reach it.
import { refusesSession } from '../../../lib/sessionRefusal'
import { setMessage } from '../stores/authMessage'
import { backendClient } from '../client/backendClient'
import { SESSION_EXPIRED_MESSAGE } from '../client/session'
import { onSessionRefusal, type SessionRefusal } from '../client/sessionRefusals'
import { signOut } from './watchSession'

/** Signs out on this device and leaves the reason for the sign-in screen. */
export async function endRefusedSession(): Promise<void> {
  // After the sign-out, which clears the previous message.
  await signOut()
  setMessage(SESSION_EXPIRED_MESSAGE)
}

// One check at a time: a refused request is often followed by others, and the check's own refresh reports too.
let checking: Promise<void> | null = null

/**
 * Acts on a reported refusal: a refused refresh ends the session; a refused request ends it only when a refresh is
 * refused too (a token refused for its age is simply renewed). Never fails.
 */
export function actOnRefusal(refusal: SessionRefusal): Promise<void> {
  if (checking) return checking
  checking = (async () => {
    try {
      if (refusal === 'request') {
        const refreshed = await backendClient.auth.refreshSession()
        if (!refreshed.error && refreshed.data.session) return
        if (refreshed.error && !refusesSession(refreshed.error)) return
      }
      await endRefusedSession()
    } catch {
      // no answer: nothing to decide
    } finally {
      checking = null
    }
  })()
  return checking
}

/** While signed in: each refusal reported by a request is acted on. Returns the function that stops listening. */
export function watchSessionRefusals(): () => void {
  return onSessionRefusal((refusal) => void actOnRefusal(refusal))
}

/**
 * Asks the backend whether it still knows the stored session; when it refuses and a refresh is refused too, the
 * session ends. Never fails.
 */
export async function checkStoredSession(): Promise<void> {
  try {
    const { error } = await backendClient.auth.getUser()
    if (!error || !refusesSession(error)) return
    await actOnRefusal('request')
  } catch {
    // no answer: nothing to decide
  }
}
