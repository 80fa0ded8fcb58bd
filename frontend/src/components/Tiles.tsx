import { useId, type CSSProperties, type ReactNode } from 'react'
import './tiles.css'

/** The picture's hover effect while the card is hovered (tiles.css). */
export const TILE_HOVER_EFFECT = 'tile-hover-effect'

export function EmptyState({ title, hint, action }: { title: string; hint?: string; action?: ReactNode }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center px-6 py-16 text-center">
      <p className="font-caveat text-[30px] text-primary">{title}</p>
      {hint && <p className="mt-2 max-w-[448px] text-sm text-text-soft">{hint}</p>}
      {action && <div className="mt-4">{action}</div>}
    </div>
  )
}

/** The blog's cover placeholder: a grid of 12-unit cells in accent lines. */
export function GridPlaceholder({ className, style }: { className?: string; style?: CSSProperties }) {
  // Each placeholder names its own pattern: several stand on one page.
  const cell = `grid-cell-${useId().replace(/:/g, '')}`
  return (
    <svg aria-hidden="true" className={className} style={{ background: 'var(--color-surface)', ...style }} width="100%" height="100%">
      <defs>
        <pattern id={cell} width="12" height="12" patternUnits="userSpaceOnUse">
          <path d="M12 0H0V12" fill="none" stroke="var(--color-accent)" strokeWidth="0.5" />
        </pattern>
      </defs>
      <rect width="100%" height="100%" fill={`url(#${cell})`} />
    </svg>
  )
}

export function Wordmark({ className, style }: { className?: string; style?: CSSProperties }) {
  return <img src="/brand/tanvo-wortmarke-dunkel.svg" alt="Tanvo" draggable={false} className={`size-full object-contain ${className ?? ''}`} style={style} />
}
