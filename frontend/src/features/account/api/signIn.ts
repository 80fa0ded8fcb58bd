// The four ways in: password, an e-mail code, the e-mail's link (a deep link) and Google or GitHub in the system
// browser (back through the loopback listener or a deep link). Each returns the text to show, or null.
import { invoke, openUrl } from '../../../platform'
import { setMessage } from '../stores/authMessage'
import { backendClient } from '../client/backendClient'
import { exchangeFailureText, TEXTS, unreachableFailure } from './signInTexts'

export { exchangeFailureText, TEXTS }

/** The text for a failed call: "can't reach" when the service gave no answer of its own, else `refused`. */
function failureText(error: { name?: string; status?: number; message?: string }, refused: string): string {
  if (unreachableFailure(error)) {
    console.warn('sign-in: the service could not be reached:', error.message ?? '')
    return TEXTS.unreachable
  }
  return refused
}

export const AUTH_CALLBACK_URL = 'tanvo://auth/callback'
export type Provider = 'google' | 'github'
export const PROVIDER_NAMES: Record<Provider, string> = { google: 'Google', github: 'GitHub' }


// An e-mail link is acted on only after this page asked for an e-mail code, and only for as long as that code
// lives: any web page can open a tanvo://auth/code link, and acting on one unasked would sign the launcher into an
// account of that page's choosing. Every completed sign-in and every sign-out close the door again.
/** The lifetime of the hosted project's e-mail codes (its default of one hour). */
export const EMAIL_CODE_LIFETIME_MS = 3_600_000
let emailLinkOpenUntil = 0

/** Takes no more e-mail links until the next code is asked for. */
export function closeEmailLinkGuard(): void {
  emailLinkOpenUntil = 0
}

const stripSpace = (s: string) => s.replace(/\s+/g, '')

export async function passwordSignIn(email: string, password: string): Promise<string | null> {
  try {
    const { error } = await backendClient.auth.signInWithPassword({ email: email.trim(), password })
    return error ? failureText(error, TEXTS.passwordFailed) : null
  } catch (e) {
    // The client answers failures as values; one that throws never reached the service's answer.
    return failureText({ status: 0, message: String(e) }, TEXTS.passwordFailed)
  }
}

/** The loopback listener's callback address, or the deep link when the listener cannot start. */
export async function oauthRedirectTarget(): Promise<string> {
  try {
    const port = await invoke('start_oauth_listener')
    return `http://127.0.0.1:${port}/callback`
  } catch (e) {
    console.warn('oauth loopback unavailable, using tanvo://:', e)
    return AUTH_CALLBACK_URL
  }
}

export async function startProviderSignIn(provider: Provider): Promise<string | null> {
  try {
    const redirectTo = await oauthRedirectTarget()
    const { data, error } = await backendClient.auth.signInWithOAuth({ provider, options: { redirectTo, skipBrowserRedirect: true } })
    if (error) return error.message
    if (!data?.url) return TEXTS.providerNoUrl
    await openUrl(data.url)
    return null
  } catch (e) {
    return e instanceof Error ? e.message : String(e)
  }
}

export async function requestEmailCode(email: string): Promise<string | null> {
  try {
    // Never creates an account: new users register on the maker's website.
    const { error } = await backendClient.auth.signInWithOtp({ email: email.trim(), options: { shouldCreateUser: false, emailRedirectTo: AUTH_CALLBACK_URL } })
    if (!error) {
      emailLinkOpenUntil = Date.now() + EMAIL_CODE_LIFETIME_MS
      return null
    }
    return error.status === 429 ? TEXTS.tooManyCodes : failureText(error, error.message)
  } catch (e) {
    return failureText({ status: 0, message: String(e) }, TEXTS.unreachable)
  }
}

export async function verifyEmailCode(email: string, code: string): Promise<string | null> {
  try {
    const { error } = await backendClient.auth.verifyOtp({ email: email.trim(), token: stripSpace(code), type: 'email' })
    return error ? failureText(error, TEXTS.codeFailed) : null
  } catch (e) {
    return failureText({ status: 0, message: String(e) }, TEXTS.codeFailed)
  }
}

/** Completes a tanvo://auth/code link; only while signed out and within the lifetime of a code asked for here. */
export async function completeEmailLink(tokenHash: string): Promise<void> {
  const { data } = await backendClient.auth.getSession()
  if (data.session) {
    console.warn('email link: ignored while signed in')
    return
  }
  if (Date.now() > emailLinkOpenUntil) {
    console.warn('email link: no sign-in code is pending')
    setMessage(TEXTS.linkFailed)
    return
  }
  try {
    const { error } = await backendClient.auth.verifyOtp({ token_hash: tokenHash, type: 'email' })
    if (error) {
      console.warn('email link: verify failed:', error.message)
      setMessage(TEXTS.linkFailed)
      return
    }
  } catch (e) {
    console.warn('email link: verify failed:', e instanceof Error ? e.message : String(e))
    setMessage(TEXTS.linkFailed)
    return
  }
  closeEmailLinkGuard()
  setMessage(null)
}

export async function completeAuthCallback(code: string | null, errorDescription: string | null): Promise<void> {
  if (!code) {
    // Any page can open such a link: its description goes to the log only, never onto the sign-in screen.
    if (errorDescription) console.warn('auth callback: not completed:', errorDescription)
    setMessage(TEXTS.notCompleted)
    return
  }
  let failure: { code?: string; message: string } | null = null
  try {
    const { error } = await backendClient.auth.exchangeCodeForSession(code)
    if (error) failure = { code: error.code, message: error.message }
  } catch (e) {
    failure = { message: e instanceof Error ? e.message : String(e) }
  }
  if (failure) {
    console.warn('auth callback: code exchange failed:', failure.code ?? '', failure.message)
    setMessage(exchangeFailureText(failure.code))
    return
  }
  setMessage(null)
}
