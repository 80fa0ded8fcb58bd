import type { PriceFields } from '../api/types'
import { effectivePrice, euros } from '../pricing'

export interface PriceTagProps {
  tool: PriceFields
  suffix?: string
  freeLabel?: string
  className?: string
}

export function PriceTag({ tool, suffix = '€', freeLabel = 'Free', className }: PriceTagProps) {
  const { price, wasPrice } = effectivePrice(tool)
  if (price === 0) return <span className={className}>{freeLabel}</span>
  return (
    <span className={`inline-flex items-baseline whitespace-nowrap ${className ?? ''}`}>
      {wasPrice !== null && (
        <s className="mr-1 opacity-60">
          {euros(wasPrice)} {suffix}
        </s>
      )}
      <span>
        {euros(price)} {suffix}
      </span>
      <span className="ml-1 opacity-70">incl. VAT</span>
    </span>
  )
}
