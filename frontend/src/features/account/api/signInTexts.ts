// The sign-in texts users see, apart from the client so that the rules can be tested alone.
export const TEXTS = {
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

/** The shared message for a refused code exchange, by the service's error code. */
export function exchangeFailureText(code: string | undefined): string {
  if (code === 'flow_state_expired') return TEXTS.tookTooLong
  if (code === 'flow_state_not_found' || code === 'bad_code_verifier') return TEXTS.linkStale
  return TEXTS.signInFailed
}

