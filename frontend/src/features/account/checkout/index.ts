// The cart panel with its checkout, and the legal texts other screens share.
export { CheckoutPanel } from './components/CheckoutPanel'
export { canCheckout, type CheckoutState } from './rules'
export * from './legal'
