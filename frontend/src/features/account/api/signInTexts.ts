// The sign-in texts users see, apart from the client so that the rules can be tested alone.
import { UNREACHABLE_TEXT } from '../../../lib/timedFetch'

export const TEXTS = {
  // No answer, or none of the service's own: a password or a code may well be right, so no text says otherwise.
  unreachable: UNREACHABLE_TEXT,
  passwordFailed: 'Email or password incorrect.',
  providerNoUrl: 'Could not start sign-in. Please try again.',
  tooManyCodes: 'Too many codes requested. Please wait a moment and try again.',
  codeFailed: 'Invalid or expired code. Please check the email or request a new code.',
  linkFailed: 'This sign-in link is invalid or has expired. Please request a new code.',
  notCompleted: 'Sign-in was not completed. Please try again.',
  tookTooLong: 'Sign-in took too long. Please try again.',
  linkStale: 'This sign-in link is no longer valid. Please start the sign-in again.',
  signInFailed: 'Sign-in failed. Please try again.',
} as const

/**
 * Whether a sign-in call failed for want of the service rather than by its answer: no connection, the time limit,
 * a failure of the service itself (5xx) or an answer that is not its own (status 0).
 */
export function unreachableFailure(error: { name?: string; status?: number } | null | undefined): boolean {
  if (!error) return false
  if (error.name === 'AuthRetryableFetchError') return true
  const status = error.status ?? 0
  return status === 0 || status === 408 || status >= 500
}

/** The shared message for a refused code exchange, by the service's error code. */
export function exchangeFailureText(code: string | undefined): string {
  if (code === 'flow_state_expired') return TEXTS.tookTooLong
  if (code === 'flow_state_not_found' || code === 'bad_code_verifier') return TEXTS.linkStale
  return TEXTS.signInFailed
}

