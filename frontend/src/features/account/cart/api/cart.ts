// The signed-in user's cart, kept by the maker's API. Bearer only: cart calls are not device-bound.
import { WEB_ORIGIN } from '../../../../lib/settings'
import { authHeaders } from '../../api/backendClient'

export interface CartItem {
  tool_id: string
  title: string
  slug: string
  cover_url: string | null
  price_eur: number
  original_price_eur: number | null
  no_update_commitment: boolean
}

export interface Cart {
  items: CartItem[]
  total_eur: number
  sales_notice: string | null
}

export const CART_PATH = '/api/cart'
export const CART_ITEMS_PATH = '/api/cart/items'

/** The whole cart; absent fields read as empty. Fails with the text to show. */
export async function fetchCart(): Promise<Cart> {
  const res = await fetch(WEB_ORIGIN + CART_PATH, { headers: await authHeaders() })
  if (!res.ok) throw new Error(`Couldn't load cart (${res.status})`)
  const body = ((await res.json()) ?? {}) as Partial<Cart>
  return {
    items: Array.isArray(body.items) ? body.items : [],
    total_eur: typeof body.total_eur === 'number' ? body.total_eur : 0,
    sales_notice: typeof body.sales_notice === 'string' ? body.sales_notice : null,
  }
}

export async function addCartItem(toolId: string): Promise<void> {
  const res = await fetch(WEB_ORIGIN + CART_ITEMS_PATH, {
    method: 'POST',
    headers: { ...(await authHeaders()), 'Content-Type': 'application/json' },
    body: JSON.stringify({ toolId }),
  })
  if (res.ok) return
  const body = (await res.json().catch(() => ({}))) as { error?: unknown } | null
  const error = body?.error
  throw new Error(typeof error === 'string' && error ? error : `Couldn't add to cart (${res.status})`)
}

export async function removeCartItem(toolId: string): Promise<void> {
  // The API takes the id as it is; encoding keeps a stray "/" or "?" from changing the path.
  const res = await fetch(`${WEB_ORIGIN}${CART_ITEMS_PATH}/${encodeURIComponent(toolId)}`, {
    method: 'DELETE',
    headers: await authHeaders(),
  })
  if (!res.ok) throw new Error(`Couldn't remove item (${res.status})`)
}
