// The frontend's copy of the cart. Every change goes to the API first and is followed by a fresh read; the copy
// is never edited here.
import { create } from 'zustand'
import { addCartItem, fetchCart, removeCartItem, type CartItem } from '../api/cart'

interface CartState {
  items: CartItem[]
  total_eur: number
  sales_notice: string | null
  loading: boolean
  error: string | null
  /** Reads the cart; never fails (a failure lands in `error`, the items held stay). */
  refresh(): Promise<void>
  add(toolId: string): Promise<void>
  remove(toolId: string): Promise<void>
  /** Empties the copy (sign-out, another user); a read still under way for the previous user changes nothing. */
  clear(): void
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e))

// Bumped by every read and by clear(): an answer is applied only when no later read has started (an older read
// that answers last would put back the cart as it was before the latest change), and a read started before a
// clear belongs to the previous user.
let latestRead = 0

export const CartStore = create<CartState>()((set, get) => ({
  items: [],
  total_eur: 0,
  sales_notice: null,
  loading: false,
  error: null,
  async refresh() {
    const mine = ++latestRead
    set({ loading: true, error: null })
    try {
      const cart = await fetchCart()
      if (mine === latestRead) set({ ...cart, loading: false })
    } catch (e) {
      if (mine === latestRead) set({ error: errorText(e), loading: false })
    }
  },
  async add(toolId) {
    await addCartItem(toolId)
    await get().refresh()
  },
  async remove(toolId) {
    await removeCartItem(toolId)
    await get().refresh()
  },
  clear() {
    latestRead++
    set({ items: [], total_eur: 0, sales_notice: null, loading: false, error: null })
  },
}))

/** The header badge: the number of items (an item has no quantity). */
export const useCartCount = () => CartStore((s) => s.items.length)
export const useCart = CartStore
