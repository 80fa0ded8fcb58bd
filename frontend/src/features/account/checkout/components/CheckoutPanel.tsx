import { useEffect, useMemo, useState, type ReactNode } from 'react'
import { Button, ErrorText, Icon } from '../../../../components'
import { WEB_ORIGIN } from '../../../../lib/settings'
import { openUrl } from '../../../../platform'
import { navigate, PanelStore } from '../../../shell/stores'
import type { CartItem } from '../../cart/api/cart'
import { CartStore } from '../../cart/stores/cart'
import { libraryChanged, useAgeHidden } from '../../../catalogue'
import { placeOrder } from '../api/order'
import { LICENSE_NOTICE_TEXT, SELLER, WARRANTY_TEXT } from '../legal'
import {
  canCheckout,
  IMMEDIATE_PERFORMANCE_TEXT,
  INITIAL_CHECKOUT,
  isFreeOrder,
  noUpdatesConsentText,
  noUpdateTitles,
  orderBody,
  WITHDRAWAL_TEXT,
  type CheckoutState,
} from '../rules'

const HOST = new URL(WEB_ORIGIN).hostname
const UNTICKED: Partial<CheckoutState> = {
  termsAccepted: false,
  immediatePerformance: false,
  withdrawalAcknowledged: false,
  noUpdatesConsent: false,
  zaAccepted: false,
  languageAccepted: false,
}
// The same form as every other price in the launcher (the store's "9.50 €").
const eur = (n: number) => `${n.toFixed(2)} €`
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e))

function Consent({ checked, onChange, children }: { checked: boolean; onChange: (v: boolean) => void; children: ReactNode }) {
  return (
    <label className="flex items-start gap-2.5 text-sm text-text-soft">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} className="mt-0.5 size-4 shrink-0 accent-[var(--color-primary)]" />
      <span>{children}</span>
    </label>
  )
}

function CartRow({ item, onRemove }: { item: CartItem; onRemove: () => void }) {
  const [coverFailed, setCoverFailed] = useState(false)
  return (
    <li className="flex gap-3 py-3">
      {item.cover_url && !coverFailed && (
        <img src={item.cover_url} alt="" onError={() => setCoverFailed(true)} className="aspect-video w-24 shrink-0 rounded-md object-cover" />
      )}
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        {item.slug ? (
          <a
            href="#"
            onClick={(e) => {
              e.preventDefault()
              navigate({ id: 'detail', slug: item.slug, from: 'store' })
            }}
            className="truncate text-sm font-medium text-text hover:underline"
          >
            {item.title}
          </a>
        ) : (
          <span className="truncate text-sm font-medium text-text">{item.title}</span>
        )}
        <p className="text-sm">
          {item.original_price_eur != null && <s className="mr-2 text-muted">{eur(item.original_price_eur)}</s>}
          <span>{item.price_eur === 0 ? 'Free' : eur(item.price_eur)}</span>
        </p>
      </div>
      <Button variant="ghost" size="sm" onClick={onRemove} className="self-start">
        Remove
      </Button>
    </li>
  )
}

// A hidden item has no page the user could reach from here: the way on is the lock's own setting.
export const lockedCartText = (n: number) =>
  `Parental controls hide ${n === 1 ? 'one item' : `${n} items`} in your cart. Nothing can be ordered while ${n === 1 ? 'it is' : 'they are'} in it: turn the lock off with the PIN in Settings, under Parental controls.`

/** The terms address as the consent names it, opening the terms in the browser. */
function TermsLink() {
  // A button, not a link: inside the consent's label a click on it must not tick the box.
  return (
    <button type="button" onClick={() => void openUrl(`${WEB_ORIGIN}/terms`).catch(() => {})} className="text-primary underline underline-offset-2">
      {`${HOST}/terms`}
    </button>
  )
}

/** The cart overlay's content: items, totals, the consents the law asks for, and the order button. */
export function CheckoutPanel() {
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

  return (
    <div className="flex flex-col gap-4 p-5">
      <div className="flex items-center justify-between">
        <h2 className="text-lg font-semibold">
          Cart {items.length > 0 && <span className="font-normal text-muted">{items.length}</span>}
        </h2>
        <button
          type="button"
          aria-label="Close cart"
          title="Close cart"
          onClick={() => PanelStore.getState().close()}
          className="grid size-8 place-items-center rounded-full text-text-soft hover:bg-surface hover:text-text"
        >
          <Icon name="x" size={16} />
        </button>
      </div>

      {salesNotice && paidItems && <p className="rounded-lg border border-border bg-surface p-3 text-sm">{salesNotice}</p>}
      {loading && items.length === 0 && <p className="text-sm text-text-soft">Loading...</p>}
      {cartError && (
        <div className="flex flex-col items-start gap-2">
          <ErrorText>{cartError}</ErrorText>
          <Button variant="ghost" size="sm" loading={loading} onClick={() => void CartStore.getState().refresh()}>
            Try again
          </Button>
        </div>
      )}
      {locked && (
        <div role="note" className="flex flex-col items-start gap-2 rounded-lg border border-border p-3 text-sm text-text-soft">
          <p>{lockedCartText(hidden.size)}</p>
          <Button variant="ghost" size="sm" onClick={() => PanelStore.getState().show('settings')}>
            Open Settings
          </Button>
        </div>
      )}

      {state.paymentOpened && paidItems && (
        <div className="flex flex-col gap-1">
          <hr className="border-border" />
          <p className="pt-2 text-sm">
            <strong>Payment in your browser</strong>
          </p>
          <p className="pb-2 text-sm text-text-soft">
            Stripe has been opened in your browser. After successful checkout you will be returned to the Launcher automatically.
          </p>
          <hr className="border-border" />
        </div>
      )}

      {/* A cart that could not be read is not an empty one: its message above is the only one. */}
      {allItems.length === 0 && !loading && !cartError && (
        <div className="flex flex-col items-start gap-3">
          <p className="text-sm text-text-soft">Your cart is empty.</p>
          <Button variant="ghost" onClick={() => navigate({ id: 'store' })}>
            Browse the store
          </Button>
        </div>
      )}

      {items.length > 0 && (
        <>
          <ul className="divide-y divide-border">
            {items.map((item) => (
              <CartRow key={item.tool_id} item={item} onRemove={() => void remove(item.tool_id)} />
            ))}
          </ul>

          <div className="flex flex-col gap-2 border-t border-border pt-3">
            <div className="flex items-baseline justify-between text-sm font-semibold">
              <span>{free ? 'Total' : 'Total (incl. VAT)'}</span>
              <span>{free ? 'Free' : eur(total)}</span>
            </div>
            {!free && <p className="text-xs text-text-soft">The VAT rate depends on your country; the next step shows it before you pay.</p>}
            <p className="text-xs text-text-soft">{WARRANTY_TEXT}</p>
            {paidItems && <p className="text-xs text-text-soft">{LICENSE_NOTICE_TEXT}</p>}
          </div>

          <div className="flex flex-col gap-3">
            <Consent checked={state.termsAccepted} onChange={(v) => patch({ termsAccepted: v })}>
              {`I accept the Terms${free ? '' : ' and the Withdrawal Policy'} (viewable in the browser at `}
              <TermsLink />
              {').'}
            </Consent>
            <Consent checked={state.immediatePerformance} onChange={(v) => patch({ immediatePerformance: v })}>
              {IMMEDIATE_PERFORMANCE_TEXT}
            </Consent>
            <Consent checked={state.withdrawalAcknowledged} onChange={(v) => patch({ withdrawalAcknowledged: v })}>
              {WITHDRAWAL_TEXT}
            </Consent>
            {titles.length > 0 && (
              <Consent checked={state.noUpdatesConsent} onChange={(v) => patch({ noUpdatesConsent: v })}>
                {noUpdatesConsentText(titles)}
              </Consent>
            )}
          </div>

          {state.zaNotice && (
            <section aria-label={state.zaNotice.heading} className="flex flex-col gap-2 rounded-lg border border-border p-3 text-sm">
              <p className="font-bold">{state.zaNotice.heading}</p>
              <ul className="list-disc pl-5 text-text-soft">
                {state.zaNotice.points.map((p, i) => (
                  <li key={i}>{p}</li>
                ))}
              </ul>
              <p className="text-xs text-text-soft">{`Buyer Terms at ${HOST}/terms, information for buyers in South Africa at ${HOST}/south-africa-ecta.`}</p>
              <Consent checked={state.zaAccepted} onChange={(v) => patch({ zaAccepted: v })}>
                {state.zaNotice.accept}
              </Consent>
            </section>
          )}

          {state.languageConsent && (
            <Consent checked={state.languageAccepted} onChange={(v) => patch({ languageAccepted: v })}>
              {state.languageConsent.text}
            </Consent>
          )}

          <p className="text-xs text-text-soft">{`Sold by ${SELLER.name}.`}</p>
          {state.error && <ErrorText>{state.error}</ErrorText>}
          <Button size="lg" className="w-full" disabled={!ready} onClick={() => void order()}>
            {state.busy ? 'Please wait...' : free ? 'Get for free' : 'Order with obligation to pay'}
          </Button>
        </>
      )}
    </div>
  )
}
