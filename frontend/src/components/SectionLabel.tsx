import type { ReactNode } from 'react'

/** A small upper-case group name inside a list. */
export function SectionLabel({ children }: { children: ReactNode }) {
  return <div className="px-3 pt-3 pb-1 text-[11px] font-semibold tracking-wider text-muted uppercase">{children}</div>
}
