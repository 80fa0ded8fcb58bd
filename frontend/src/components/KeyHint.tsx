import type { ReactNode } from 'react'

/** A key cap such as "Ctrl K" or "Esc". */
export function KeyHint({ children }: { children: ReactNode }) {
  return (
    <kbd className="rounded border border-b-2 border-border px-1.5 font-mono text-[11px] leading-4 text-muted">
      {children}
    </kbd>
  )
}
