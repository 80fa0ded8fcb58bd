import type { ReactNode } from 'react'
import { cx } from './cx'

export interface TabButtonProps {
  active?: boolean
  onClick?: () => void
  children: ReactNode
}

export function TabButton({ active = false, onClick, children }: TabButtonProps) {
  return (
    <button
      type="button"
      aria-pressed={active}
      onClick={onClick}
      className={cx(
        'border-b-2 pb-1 text-sm transition-colors',
        active ? 'border-accent text-text' : 'border-transparent text-text-soft hover:text-text',
      )}
    >
      {children}
    </button>
  )
}
