import type { ReactNode } from 'react'
import { Button } from './Button'

export interface ConfirmBarProps {
  message: ReactNode
  confirmLabel: string
  onConfirm: () => void
  onCancel: () => void
}

/** An inline "are you sure" line in place of a dialog. */
export function ConfirmBar({ message, confirmLabel, onConfirm, onCancel }: ConfirmBarProps) {
  return (
    <div className="flex flex-wrap items-center gap-x-4 gap-y-2 text-sm">
      <span>{message}</span>
      <Button type="button" variant="ghost" size="sm" danger onClick={onConfirm}>
        {confirmLabel}
      </Button>
      <Button type="button" variant="ghost" size="sm" onClick={onCancel}>
        Cancel
      </Button>
    </div>
  )
}
