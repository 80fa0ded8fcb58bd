// The cart overlay's state: the cart as the parental lock lets it show, the consents ticked and the order.
import { useEffect, useMemo, useState } from 'react'
import { openUrl } from '../../../../platform'
import { navigate } from '../../../shell/stores'
import type { CartItem } from '../../cart/api/cart'
import { CartStore } from '../../cart/stores/cart'
import { libraryChanged, useAgeHidden } from '../../../catalogue'
import { placeOrder } from '../api/order'
import { canCheckout, INITIAL_CHECKOUT, isFreeOrder, noUpdateTitles, orderBody, type CheckoutState } from '../rules'

const UNTICKED: Partial<CheckoutState> = {
  termsAccepted: false,
  immediatePerformance: false,
  withdrawalAcknowledged: false,
  noUpdatesConsent: false,
  zaAccepted: false,
  languageAccepted: false,
}
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e))

export interface Checkout {
  /** Every item of the cart, hidden ones too. */
  allItems: CartItem[]
  /** The items the parental lock lets the panel show. */
  items: CartItem[]
  total: number
  salesNotice: string | null
  loading: boolean
  cartError: string | null
  /** How many items the lock hides: while there is one, nothing can be ordered. */
  hiddenCount: number
  locked: boolean
  free: boolean
  paidItems: boolean
  /** Titles of the items that get no updates, which the consent names. */
  titles: string[]
  state: CheckoutState
  patch(p: Partial<CheckoutState>): void
  ready: boolean
  order(): Promise<void>
  remove(toolId: string): Promise<void>
}

export function useCheckout(): Checkout {
  const allItems = CartStore((s) => s.items)
  const total = CartStore((s) => s.total_eur)
  const salesNotice = CartStore((s) => s.sales_notice)
  const loading = CartStore((s) => s.loading)
  const cartError = CartStore((s) => s.error)
  const [state, setState] = useState<CheckoutState>(INITIAL_CHECKOUT)
  const patch = (p: Partial<CheckoutState>) => setState((s) => ({ ...s, ...p }))

  useEffect(() => {
    void CartStore.getState().refresh()
  }, [])

  // The parental lock covers the cart: an item above its limit is not shown, and nothing is ordered while one is in
  // the cart (the order takes the whole cart as the server holds it).
  const ids = useMemo(() => allItems.map((i) => i.tool_id), [allItems])
  const hidden = useAgeHidden(ids)
  const items = useMemo(() => allItems.filter((i) => !hidden.has(i.tool_id)), [allItems, hidden])
  const locked = hidden.size > 0
  const free = isFreeOrder({ items, total_eur: total })
  const paidItems = items.some((i) => i.price_eur > 0)
  const titles = noUpdateTitles(items)

  // A tick is only ever sent for what the user saw: when the cart's no-update titles or its free/paid state change
  // while the panel is open (a refresh, a deep link), every box is unticked again before the new texts are shown.
  const consentKey = JSON.stringify([free, titles])
  const [seenKey, setSeenKey] = useState(consentKey)
  if (seenKey !== consentKey) {
    setSeenKey(consentKey)
    // The payment that was opened was for the cart as it was: its notice goes with the ticks.
    setState((s) => ({ ...s, ...UNTICKED, paymentOpened: false }))
  }
  const ready = !locked && canCheckout({ ...state, items })

  async function order() {
    if (locked || !canCheckout({ ...state, items })) return
    patch({ busy: true, error: null })
    try {
      const outcome = await placeOrder(free, orderBody(state, items))
      if (outcome.kind === 'za-notice') patch({ zaNotice: outcome.notice, zaAccepted: false })
      else if (outcome.kind === 'language-consent') patch({ languageConsent: outcome.consent, languageAccepted: false })
      else if (outcome.kind === 'claimed') {
        await CartStore.getState().refresh()
        // A library already on screen loads again, so the claimed tool shows at once.
        libraryChanged()
        navigate({ id: 'library' })
      } else {
        await openUrl(outcome.url)
        patch({ paymentOpened: true })
      }
    } catch (e) {
      patch({ error: errorText(e) })
    } finally {
      patch({ busy: false })
    }
  }

  async function remove(toolId: string) {
    try {
      await CartStore.getState().remove(toolId)
    } catch (e) {
      // The full form ("Error: ...") as the panel shows a failed removal.
      patch({ error: String(e) })
    }
  }

  return { allItems, items, total, salesNotice, loading, cartError, hiddenCount: hidden.size, locked, free, paidItems, titles, state, patch, ready, order, remove }
}
