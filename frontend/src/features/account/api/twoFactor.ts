// The second factor: a TOTP authenticator that the hosted backend keeps for the account. Each operation returns
// the text to show (or null); the QR code is drawn here, never by a remote service.
import QRCode from 'qrcode'
import { backendClient } from '../client/backendClient'
import { TWO_FACTOR_TEXTS, totpUri } from './twoFactorTexts'

export { TWO_FACTOR_TEXTS, totpUri }

export interface Enrolment {
  factorId: string
  secret: string
  qr: string
}
export interface TwoFactorStatus {
  enabled: boolean
  factorId: string | null
}

const noSpace = (code: string) => code.replace(/\s+/g, '')

/** Asks exactly when the account has a verified factor that this session has not passed. */
export async function needsSecondFactor(): Promise<boolean> {
  try {
    const { data, error } = await backendClient.auth.mfa.getAuthenticatorAssuranceLevel()
    if (error || !data) return false
    return data.nextLevel === 'aal2' && data.nextLevel !== data.currentLevel
  } catch {
    return false
  }
}

export async function verifySecondFactor(code: string): Promise<string | null> {
  const mfa = backendClient.auth.mfa
  const listed = await mfa.listFactors().catch(() => null)
  const factor = listed?.data?.totp?.[0]
  if (!factor) return TWO_FACTOR_TEXTS.noFactor
  const challenge = await mfa.challenge({ factorId: factor.id }).catch(() => null)
  if (!challenge || challenge.error || !challenge.data) return TWO_FACTOR_TEXTS.challengeFailed
  const verified = await mfa.verify({ factorId: factor.id, challengeId: challenge.data.id, code: noSpace(code) }).catch(() => null)
  return !verified || verified.error ? TWO_FACTOR_TEXTS.invalidCode : null
}

export async function twoFactorStatus(): Promise<TwoFactorStatus> {
  try {
    const { data, error } = await backendClient.auth.mfa.listFactors()
    const factor = !error && data ? data.totp[0] : undefined
    return factor ? { enabled: true, factorId: factor.id } : { enabled: false, factorId: null }
  } catch {
    return { enabled: false, factorId: null }
  }
}

export async function startTotpEnrolment(): Promise<Enrolment | string> {
  const mfa = backendClient.auth.mfa
  try {
    const listed = await mfa.listFactors()
    // Set-ups that were never confirmed would pile up; a new one replaces them.
    for (const f of listed.data?.all ?? []) {
      if (f.factor_type === 'totp' && f.status !== 'verified') await mfa.unenroll({ factorId: f.id })
    }
    const email = (await backendClient.auth.getUser()).data.user?.email ?? ''
    const { data, error } = await mfa.enroll(email ? { factorType: 'totp', friendlyName: email } : { factorType: 'totp' })
    if (error || !data) return error?.message || TWO_FACTOR_TEXTS.enrolFailed
    const secret = data.totp.secret
    const qr = await QRCode.toDataURL(totpUri('Tanvo', email, secret))
    return { factorId: data.id, secret, qr }
  } catch (e) {
    return (e instanceof Error && e.message) || TWO_FACTOR_TEXTS.enrolFailed
  }
}

export async function confirmTotpEnrolment(factorId: string, code: string): Promise<string | null> {
  try {
    const { error } = await backendClient.auth.mfa.challengeAndVerify({ factorId, code: noSpace(code) })
    return error ? TWO_FACTOR_TEXTS.confirmFailed : null
  } catch {
    return TWO_FACTOR_TEXTS.confirmFailed
  }
}

export async function cancelTotpEnrolment(factorId: string): Promise<void> {
  await backendClient.auth.mfa.unenroll({ factorId }).catch(() => {})
}

export async function disableTwoFactor(factorId: string): Promise<string | null> {
  try {
    const { error } = await backendClient.auth.mfa.unenroll({ factorId })
    return error ? error.message : null
  } catch (e) {
    return e instanceof Error ? e.message : String(e)
  }
}
