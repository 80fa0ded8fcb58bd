import { useState, type ReactNode } from 'react'
import { Button, ErrorText, Icon } from '../../../../components'
import { WEB_ORIGIN } from '../../../../lib/settings'
import { openUrl } from '../../../../platform'
import { navigate, PanelStore } from '../../../shell/stores'
import type { CartItem } from '../../cart/api/cart'
import { CartStore } from '../../cart/stores/cart'
import { LICENSE_NOTICE_TEXT, SELLER, WARRANTY_TEXT } from '../legal'
import { IMMEDIATE_PERFORMANCE_TEXT, noUpdatesConsentText, WITHDRAWAL_TEXT } from '../rules'
import { useCheckout, type Checkout } from './useCheckout'

const HOST = new URL(WEB_ORIGIN).hostname
// The same form as every other price in the launcher (the store's "9.50 €").
const eur = (n: number) => `${n.toFixed(2)} €`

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

function CartHeader({ count }: { count: number }) {
  return (
    <div className="flex items-center justify-between">
      <h2 className="text-lg font-semibold">
        Cart {count > 0 && <span className="font-normal text-muted">{count}</span>}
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
  )
}

/** What stands above the items: the sales notice, loading, a failed read, the lock, the opened payment, an empty cart. */
function CartNotices({ cart }: { cart: Checkout }) {
  const { items, allItems, loading, cartError, paidItems } = cart
  return (
    <>
      {cart.salesNotice && paidItems && <p className="rounded-lg border border-border bg-surface p-3 text-sm">{cart.salesNotice}</p>}
      {loading && items.length === 0 && <p className="text-sm text-text-soft">Loading...</p>}
      {cartError && (
        <div className="flex flex-col items-start gap-2">
          <ErrorText>{cartError}</ErrorText>
          <Button variant="ghost" size="sm" loading={loading} onClick={() => void CartStore.getState().refresh()}>
            Try again
          </Button>
        </div>
      )}
      {cart.locked && (
        <div role="note" className="flex flex-col items-start gap-2 rounded-lg border border-border p-3 text-sm text-text-soft">
          <p>{lockedCartText(cart.hiddenCount)}</p>
          <Button variant="ghost" size="sm" onClick={() => PanelStore.getState().show('settings')}>
            Open Settings
          </Button>
        </div>
      )}
      {cart.state.paymentOpened && paidItems && (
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
    </>
  )
}

function OrderTotal({ free, total, paidItems }: { free: boolean; total: number; paidItems: boolean }) {
  return (
    <div className="flex flex-col gap-2 border-t border-border pt-3">
      <div className="flex items-baseline justify-between text-sm font-semibold">
        <span>{free ? 'Total' : 'Total (incl. VAT)'}</span>
        <span>{free ? 'Free' : eur(total)}</span>
      </div>
      {!free && <p className="text-xs text-text-soft">The VAT rate depends on your country; the next step shows it before you pay.</p>}
      <p className="text-xs text-text-soft">{WARRANTY_TEXT}</p>
      {paidItems && <p className="text-xs text-text-soft">{LICENSE_NOTICE_TEXT}</p>}
    </div>
  )
}

/** The consents the law asks for, and the ones the server asked for after a first order attempt. */
function OrderConsents({ cart }: { cart: Checkout }) {
  const { state, patch, free, titles } = cart
  return (
    <>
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
    </>
  )
}

/** The cart overlay's content: items, totals, the consents the law asks for, and the order button. */
export function CheckoutPanel() {
  const cart = useCheckout()
  const { items, free, state } = cart
  return (
    <div className="flex flex-col gap-4 p-5">
      <CartHeader count={items.length} />
      <CartNotices cart={cart} />
      {items.length > 0 && (
        <>
          <ul className="divide-y divide-border">
            {items.map((item) => (
              <CartRow key={item.tool_id} item={item} onRemove={() => void cart.remove(item.tool_id)} />
            ))}
          </ul>
          <OrderTotal free={free} total={cart.total} paidItems={cart.paidItems} />
          <OrderConsents cart={cart} />
          <p className="text-xs text-text-soft">{`Sold by ${SELLER.name}.`}</p>
          {state.error && <ErrorText>{state.error}</ErrorText>}
          <Button size="lg" className="w-full" disabled={!cart.ready} onClick={() => void cart.order()}>
            {state.busy ? 'Please wait...' : free ? 'Get for free' : 'Order with obligation to pay'}
          </Button>
        </>
      )}
    </div>
  )
}
