// The second factor: a TOTP authenticator that the hosted backend keeps for the account. Each operation returns
// the text to show (or null); the QR code is drawn here, never by a remote service.
import { useCallback, useEffect, useRef, useState } from 'react'
import QRCode from 'qrcode'
import { backendClient, readStoredSession } from '../client/backendClient'
import { sessionIsFresh } from '../client/session'
import { unreachableFailure } from './signInTexts'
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

/** What the gate reads of a session: its token (whose claims carry the level passed) and the user's factors. */
export interface GateSession {
  access_token?: string
  expires_at?: number
  user: { id: string; factors?: ReadonlyArray<{ status?: unknown }> }
}

// The assurance level an access token carries ("aal2" once a second factor was passed), from its claims.
function tokenLevel(token: string | undefined): unknown {
  try {
    const claims = token?.split('.')[1]
    return claims ? (JSON.parse(atob(claims.replace(/-/g, '+').replace(/_/g, '/'))) as { aal?: unknown }).aal : undefined
  } catch {
    return undefined
  }
}

/** The service's rule, read from a session itself: the account has a verified factor that the session has not passed. */
export function secondFactorPending(session: GateSession): boolean {
  return (session.user.factors ?? []).some((f) => f.status === 'verified') && tokenLevel(session.access_token) !== 'aal2'
}

export type GateState = 'checking' | 'required' | 'ok'

/**
 * The two-factor gate of one signed-in user, given the watcher's session: decided at once, from the session the
 * client reported or else from the one stored on this device, so that a check which needs the backend (a stale
 * token is renewed first) never holds the gate. A decision from a stale token stands only until the client reports
 * a session with a fresh one, which decides again: offline, a second factor that this session passed stays passed
 * and one it did not pass is asked for. After that it holds for the gate's life, so a token refresh does not ask
 * again; `passed` is the prompt's success.
 */
export function useSecondFactorGate(session: GateSession): { state: GateState; passed: () => void } {
  const [state, setState] = useState<GateState>('checking')
  const settled = useRef(false)
  useEffect(() => {
    if (settled.current) return
    let alive = true
    const decide = (ask: boolean, final: boolean) => {
      if (!alive || settled.current) return
      settled.current = final
      setState(ask ? 'required' : 'ok')
    }
    const from = (s: GateSession) => decide(secondFactorPending(s), sessionIsFresh(s))
    if (session.access_token) from(session)
    else
      void readStoredSession().then(async (stored) => {
        if (stored) return from(stored)
        // Nothing on this device to read: the client's own check.
        decide(await needsSecondFactor(), true)
      })
    return () => {
      alive = false
    }
  }, [session])
  const passed = useCallback(() => {
    settled.current = true
    setState('ok')
  }, [])
  return { state, passed }
}

export async function verifySecondFactor(code: string): Promise<string | null> {
  const mfa = backendClient.auth.mfa
  // Each step that got no answer from the service says so, not that the account or the code is wrong.
  const listed = await mfa.listFactors().catch(() => null)
  if (unreachableFailure(listed?.error)) return TWO_FACTOR_TEXTS.unreachable
  const factor = listed?.data?.totp?.[0]
  if (!factor) return TWO_FACTOR_TEXTS.noFactor
  const challenge = await mfa.challenge({ factorId: factor.id }).catch(() => null)
  if (unreachableFailure(challenge?.error)) return TWO_FACTOR_TEXTS.unreachable
  if (!challenge || challenge.error || !challenge.data) return TWO_FACTOR_TEXTS.challengeFailed
  const verified = await mfa.verify({ factorId: factor.id, challengeId: challenge.data.id, code: noSpace(code) }).catch(() => null)
  if (unreachableFailure(verified?.error)) return TWO_FACTOR_TEXTS.unreachable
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
