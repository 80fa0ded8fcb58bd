// What the cart panel needs before it may order, and the order's body.
import type { CartItem } from '../cart/api/cart'

export interface ZaNotice {
  heading: string
  points: string[]
  accept: string
}

export interface LanguageConsent {
  text: string
}

export interface CheckoutState {
  termsAccepted: boolean
  immediatePerformance: boolean
  withdrawalAcknowledged: boolean
  noUpdatesConsent: boolean
  zaNotice: ZaNotice | null
  zaAccepted: boolean
  languageConsent: LanguageConsent | null
  languageAccepted: boolean
  busy: boolean
  error: string | null
  paymentOpened: boolean
}

export const INITIAL_CHECKOUT: CheckoutState = {
  termsAccepted: false,
  immediatePerformance: false,
  withdrawalAcknowledged: false,
  noUpdatesConsent: false,
  zaNotice: null,
  zaAccepted: false,
  languageConsent: null,
  languageAccepted: false,
  busy: false,
  error: null,
  paymentOpened: false,
}

type ItemFacts = Pick<CartItem, 'title' | 'no_update_commitment'>

export const IMMEDIATE_PERFORMANCE_TEXT = 'I expressly request that performance of the contract begins immediately.'
export const WITHDRAWAL_TEXT = 'I acknowledge that my right of withdrawal lapses once performance begins.'

export function isFreeOrder(cart: { items: readonly unknown[]; total_eur: number }): boolean {
  return cart.total_eur === 0 && cart.items.length > 0
}

export function noUpdateTitles(items: readonly ItemFacts[]): string[] {
  return items.filter((i) => i.no_update_commitment).map((i) => i.title)
}

export function noUpdatesConsentText(titles: readonly string[]): string {
  return `I agree that the free tools named here are provided without updates, including security updates. This applies to: ${titles.join(', ')}.`
}

/** The checkout rule: items, both performance boxes (free orders too), each shown consent given, terms, not busy. */
export function canCheckout(state: CheckoutState & { items: readonly ItemFacts[] }): boolean {
  return (
    state.items.length > 0 &&
    state.immediatePerformance &&
    state.withdrawalAcknowledged &&
    (noUpdateTitles(state.items).length === 0 || state.noUpdatesConsent) &&
    (!state.zaNotice || state.zaAccepted) &&
    (!state.languageConsent || state.languageAccepted) &&
    !state.busy &&
    state.termsAccepted
  )
}

export interface OrderBody {
  withdrawalWaived: true
  agbAccepted: true
  noUpdateCommitmentAcknowledged: boolean
  zaNoticeAccepted: boolean
  languageConsentAccepted: boolean
  client: 'launcher'
}

export function orderBody(state: CheckoutState, items: readonly ItemFacts[]): OrderBody {
  return {
    withdrawalWaived: true,
    agbAccepted: true,
    noUpdateCommitmentAcknowledged: noUpdateTitles(items).length > 0 && state.noUpdatesConsent,
    zaNoticeAccepted: Boolean(state.zaNotice) && state.zaAccepted,
    languageConsentAccepted: Boolean(state.languageConsent) && state.languageAccepted,
    client: 'launcher',
  }
}
