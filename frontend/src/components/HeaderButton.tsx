import type { ReactNode } from 'react'
import { cx } from './cx'

export interface HeaderButtonProps {
  label: string
  title?: string
  open: boolean
  onClick: () => void
  /** The icon, and optionally a badge positioned at the top right corner. */
  children: ReactNode
}

export function HeaderButton({ label, title, open, onClick, children }: HeaderButtonProps) {
  return (
    <button
      type="button"
      aria-label={label}
      title={title ?? label}
      aria-expanded={open}
      onClick={onClick}
      className={cx(
        'relative grid size-9 shrink-0 place-items-center rounded-[9px] transition-colors',
        open ? 'text-text' : 'text-text-soft hover:text-text',
      )}
    >
      {children}
    </button>
  )
}
