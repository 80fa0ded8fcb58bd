// The signed-in user's cart, kept by the maker's API. Bearer only: cart calls are not device-bound.
import { answerError, makerRequest } from '../../client/makerApi'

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

/** A cart answer whose fields do not have their types: shown instead of a list that could not be drawn or paid right. */
export const CART_UNREADABLE_TEXT = "Couldn't load cart (unexpected answer)"

const isAmount = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)

/** One item as the panel draws it, or null when a field it needs is missing or of another type. */
function cartItem(raw: unknown): CartItem | null {
  if (!raw || typeof raw !== 'object') return null
  const r = raw as Record<string, unknown>
  if (typeof r.tool_id !== 'string' || !r.tool_id || typeof r.title !== 'string' || !isAmount(r.price_eur)) return null
  if (r.original_price_eur != null && !isAmount(r.original_price_eur)) return null
  return {
    tool_id: r.tool_id,
    title: r.title,
    slug: typeof r.slug === 'string' ? r.slug : '',
    cover_url: typeof r.cover_url === 'string' ? r.cover_url : null,
    price_eur: r.price_eur,
    original_price_eur: isAmount(r.original_price_eur) ? r.original_price_eur : null,
    no_update_commitment: r.no_update_commitment === true,
  }
}

/**
 * The whole cart; absent fields read as empty. Fails with the text to show, also for an answer whose items or
 * total are not what the panel can show (a price that is not a number would be drawn as nothing, or break it).
 */
export async function fetchCart(): Promise<Cart> {
  const res = await makerRequest(CART_PATH)
  if (!res.ok) throw new Error(`Couldn't load cart (${res.status})`)
  const answer = res.json()
  if (answer === undefined) throw new Error(CART_UNREADABLE_TEXT)
  const body = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>
  if (body.items != null && !Array.isArray(body.items)) throw new Error(CART_UNREADABLE_TEXT)
  if (body.total_eur != null && !isAmount(body.total_eur)) throw new Error(CART_UNREADABLE_TEXT)
  const items = ((body.items as unknown[] | undefined) ?? []).map(cartItem)
  if (items.some((i) => i === null)) throw new Error(CART_UNREADABLE_TEXT)
  return {
    items: items as CartItem[],
    total_eur: isAmount(body.total_eur) ? body.total_eur : 0,
    sales_notice: typeof body.sales_notice === 'string' ? body.sales_notice : null,
  }
}

export async function addCartItem(toolId: string): Promise<void> {
  const res = await makerRequest(CART_ITEMS_PATH, { method: 'POST', json: { toolId } })
  if (!res.ok) throw new Error(answerError(res) ?? `Couldn't add to cart (${res.status})`)
}

export async function removeCartItem(toolId: string): Promise<void> {
  // The API takes the id as it is; encoding keeps a stray "/" or "?" from changing the path.
  const res = await makerRequest(`${CART_ITEMS_PATH}/${encodeURIComponent(toolId)}`, { method: 'DELETE' })
  if (!res.ok) throw new Error(`Couldn't remove item (${res.status})`)
}
