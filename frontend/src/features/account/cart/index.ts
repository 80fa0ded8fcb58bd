// The cart: the store that the header counts, the product page adds to and the cart panel shows.
export { CartStore, useCartCount } from './stores/cart'
export type { Cart, CartItem } from './api/cart'
