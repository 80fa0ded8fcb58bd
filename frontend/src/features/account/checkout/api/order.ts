// Placing the order: a free cart is claimed, anything else gets a checkout address from the maker's API. The API
// may first ask for a notice or consent; those answers are outcomes, not failures.
import { answerError, makerRequest } from '../../client/makerApi'
import type { LanguageConsent, OrderBody, ZaNotice } from '../rules'

export const CLAIM_PATH = '/api/cart/claim'
export const CHECKOUT_PATH = '/api/cart/checkout'

export type OrderOutcome =
  | { kind: 'za-notice'; notice: ZaNotice }
  | { kind: 'language-consent'; consent: LanguageConsent }
  | { kind: 'claimed' }
  | { kind: 'checkout'; url: string }

interface OrderAnswer {
  url?: unknown
  code?: unknown
  notice?: unknown
  consent?: unknown
}

const isText = (v: unknown): v is string => typeof v === 'string'

/** A notice the panel can draw: a heading, a list of texts and the label of its box; anything else counts as absent. */
export function isZaNotice(v: unknown): v is ZaNotice {
  if (!v || typeof v !== 'object') return false
  const n = v as Record<string, unknown>
  return isText(n.heading) && Array.isArray(n.points) && n.points.every(isText) && isText(n.accept)
}

export function isLanguageConsent(v: unknown): v is LanguageConsent {
  return Boolean(v) && typeof v === 'object' && isText((v as Record<string, unknown>).text)
}

/** Sends the order; fails with the text to show. A checkout address is handed back only when it is https:. */
export async function placeOrder(free: boolean, body: OrderBody): Promise<OrderOutcome> {
  const res = await makerRequest(free ? CLAIM_PATH : CHECKOUT_PATH, { method: 'POST', json: body })
  // A body that is not JSON (a proxy's error page) reads as an empty answer, so its status speaks.
  const parsed = res.json()
  const answer = (parsed && typeof parsed === 'object' ? parsed : {}) as OrderAnswer
  // The notice codes come with a refusal status; they are looked at first. A notice of another shape is not shown.
  if (answer.code === 'ZA_NOTICE_REQUIRED' && isZaNotice(answer.notice)) return { kind: 'za-notice', notice: answer.notice }
  if (answer.code === 'LANGUAGE_CONSENT_REQUIRED' && isLanguageConsent(answer.consent)) return { kind: 'language-consent', consent: answer.consent }
  if (!res.ok) throw new Error(answerError(res) ?? `Checkout failed (${res.status})`)
  if (free) return { kind: 'claimed' }
  if (typeof answer.url !== 'string' || !answer.url) throw new Error('Stripe URL missing in response')
  // Only a secure web address goes to the system browser; anything else (file:, javascript:, http:) could run or
  // expose something on this machine instead of showing the payment page.
  if (!isHttpsUrl(answer.url)) throw new Error('Stripe URL in response is not https')
  return { kind: 'checkout', url: answer.url }
}

export function isHttpsUrl(text: string): boolean {
  try {
    return new URL(text).protocol === 'https:'
  } catch {
    return false
  }
}
