import type { InputHTMLAttributes } from 'react'
import { cx } from './cx'
import { ErrorText } from './ErrorText'

export interface TextFieldProps extends InputHTMLAttributes<HTMLInputElement> {
  label?: string
  error?: string
  /** Less vertical padding, for the settings panel. */
  compact?: boolean
}

/** The input's id when none is given: the label in lower case, each run of white space replaced by "-". */
export function fieldId(label: string): string {
  return label.toLowerCase().replace(/\s+/g, '-')
}

export function TextField({ label, error, id, compact = false, className, ...rest }: TextFieldProps) {
  const inputId = id ?? (label !== undefined ? fieldId(label) : undefined)
  const errorId = error && inputId ? `${inputId}-error` : undefined
  return (
    <div className="flex flex-col gap-1">
      {label !== undefined && (
        <label htmlFor={inputId} className="text-sm text-text-soft">
          {label}
        </label>
      )}
      <input
        {...rest}
        id={inputId}
        aria-invalid={error ? true : undefined}
        aria-describedby={errorId}
        className={cx(
          'w-full border-0 border-b bg-transparent text-text outline-none transition-colors placeholder:text-muted',
          'focus:border-primary focus-visible:outline-none',
          compact ? 'py-1 text-sm' : 'py-2',
          error ? 'border-danger' : 'border-border-strong',
          className,
        )}
      />
      {error && <ErrorText id={errorId}>{error}</ErrorText>}
    </div>
  )
}
