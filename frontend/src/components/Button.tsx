import type { ButtonHTMLAttributes } from 'react'
import { cx } from './cx'

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: 'primary' | 'ghost'
  size?: 'sm' | 'md' | 'lg'
  loading?: boolean
  /** Danger colour for a ghost button; a primary button ignores it. */
  danger?: boolean
}

const textSize = { sm: 'text-xs', md: 'text-sm', lg: 'h-10 text-sm' } as const
const padding = { sm: 'px-3 py-1.5', md: 'px-4 py-2', lg: 'px-5' } as const

export function Button({
  variant = 'primary',
  size = 'md',
  loading = false,
  danger = false,
  disabled,
  className,
  children,
  ...rest
}: ButtonProps) {
  const ghost = variant === 'ghost'
  return (
    <button
      {...rest}
      disabled={disabled || loading}
      aria-busy={loading || undefined}
      data-variant={variant}
      className={cx(
        'inline-flex items-center justify-center gap-2 font-medium transition active:scale-[0.98]',
        'focus-visible:outline-2 focus-visible:outline-primary disabled:cursor-not-allowed disabled:opacity-50',
        textSize[size],
        ghost
          ? cx(
              'px-0 underline decoration-border-strong underline-offset-[6px] hover:decoration-current',
              danger ? 'text-danger' : 'text-primary',
            )
          : cx('rounded-lg bg-primary-fill text-text', padding[size]),
        className,
      )}
    >
      {loading && (
        <span
          aria-hidden="true"
          data-spinner=""
          className="size-4 shrink-0 animate-spin rounded-full border-2 border-current border-t-transparent"
        />
      )}
      {children}
    </button>
  )
}
