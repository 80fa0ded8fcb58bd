import type { ReactNode } from 'react'
import { cx } from './cx'

/** An error under the control concerned; the alert role makes screen readers announce it. */
export function ErrorText({ children, id, className }: { children: ReactNode; id?: string; className?: string }) {
  return (
    <p role="alert" id={id} className={cx('text-sm text-danger', className)}>
      {children}
    </p>
  )
}
