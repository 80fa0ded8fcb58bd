// The price a tool is sold at now, and its texts. A sale shows a struck-through price only when the tool names a
// higher reference price: the regular price is never struck through.
import type { PriceFields } from './api/types'

export interface EffectivePrice {
  price: number
  wasPrice: number | null
}

const isSet = (v: number | null | undefined): v is number => v !== null && v !== undefined

export function saleActive(tool: PriceFields, now: Date = new Date()): boolean {
  const sale = tool.sale_price_eur
  if (!isSet(sale) || !(sale < (tool.price_eur ?? 0))) return false
  if (tool.sale_ends_at === null || tool.sale_ends_at === undefined) return true
  // An end that does not parse ends the sale.
  const ends = Date.parse(tool.sale_ends_at)
  return Number.isFinite(ends) && ends > now.getTime()
}

export function effectivePrice(tool: PriceFields, now: Date = new Date()): EffectivePrice {
  if (!saleActive(tool, now)) return { price: tool.price_eur ?? 0, wasPrice: null }
  const price = tool.sale_price_eur as number
  const ref = tool.sale_reference_price_eur
  return { price, wasPrice: isSet(ref) && ref > price ? ref : null }
}

export const euros = (n: number) => n.toFixed(2)

export function priceText(tool: PriceFields, now: Date = new Date()): string {
  const { price } = effectivePrice(tool, now)
  return price === 0 ? 'Free' : `${euros(price)} € incl. VAT`
}
