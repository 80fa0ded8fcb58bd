// The second factor's texts and its otpauth URI, apart from the client so that they can be tested alone.
import { UNREACHABLE_TEXT } from '../../../lib/timedFetch'

export const TWO_FACTOR_TEXTS = {
  // No answer from the service: the code may well be right.
  unreachable: UNREACHABLE_TEXT,
  noFactor: 'No authenticator is set up for this account. Set one up in your account settings on the website.',
  challengeFailed: 'Could not start MFA challenge. Please try again.',
  invalidCode: 'Invalid code. Please try again.',
  enrolFailed: 'Could not start enrollment.',
  confirmFailed: 'Invalid code. Please check your authenticator app and try again.',
} as const

/** The authenticator's URI: the label is "issuer:account" (just the issuer without an account); the secret stays as is. */
export function totpUri(issuer: string, account: string, secret: string): string {
  const label = account ? `${encodeURIComponent(issuer)}:${encodeURIComponent(account)}` : encodeURIComponent(issuer)
  return `otpauth://totp/${label}?secret=${secret}&issuer=${encodeURIComponent(issuer)}&algorithm=SHA1&digits=6&period=30`
}
