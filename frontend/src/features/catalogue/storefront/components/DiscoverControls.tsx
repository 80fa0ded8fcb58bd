import { useRef, useState } from 'react'
import { cx, Icon, RAISED_SURFACE, useDismiss } from '../../../../components'
import { filterButtonLabel } from '../discover'

export interface SearchFieldProps {
  value: string
  onChange(value: string): void
  placeholder?: string
  className?: string
}

export function SearchField({ value, onChange, placeholder = 'Search…', className }: SearchFieldProps) {
  return (
    <div className={cx('relative flex items-center', className)}>
      <Icon name="search" size={16} className="pointer-events-none absolute left-0 text-muted" />
      <input
        type="search"
        aria-label={placeholder}
        value={value}
        placeholder={placeholder}
        autoComplete="off"
        spellCheck={false}
        onChange={(e) => onChange(e.target.value)}
        className="h-8 w-full border-0 border-b border-border-strong bg-transparent pr-9 pl-6 text-sm text-text outline-none focus:border-primary [&::-webkit-search-cancel-button]:hidden"
      />
      {value !== '' && (
        <button type="button" aria-label="Clear search" onClick={() => onChange('')} className="absolute right-0 grid size-7 place-items-center rounded-full text-text-soft hover:text-text">
          <Icon name="x" size={14} />
        </button>
      )}
    </div>
  )
}

export interface FilterOption {
  value: string
  label: string
}

export interface FilterSection {
  id: string
  title: string
  values: readonly string[]
  multi: boolean
  options: readonly FilterOption[]
  onChange(value: string): void
}

function FilterGlyph() {
  return (
    <svg aria-hidden="true" viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round">
      <path d="M3 6h18M3 12h18M3 18h18" />
      <circle cx="8" cy="6" r="2.6" fill="currentColor" stroke="none" />
      <circle cx="16" cy="12" r="2.6" fill="currentColor" stroke="none" />
      <circle cx="10" cy="18" r="2.6" fill="currentColor" stroke="none" />
    </svg>
  )
}

export function FilterMenu({ sections, chosen }: { sections: readonly FilterSection[]; chosen: readonly string[] }) {
  const [open, setOpen] = useState(false)
  const box = useRef<HTMLDivElement>(null)
  useDismiss(open, box, () => setOpen(false))
  const label = filterButtonLabel(chosen)
  const active = chosen.length > 0
  return (
    <div ref={box} className="relative">
      <button
        type="button"
        aria-label={label}
        title={label}
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className={cx('relative grid size-9 place-items-center rounded-[9px]', active || open ? 'text-text' : 'text-text-soft hover:text-text')}
      >
        <FilterGlyph />
        {active && <span aria-hidden="true" className="absolute top-1 right-1 size-2 rounded-full bg-accent" />}
      </button>
      {open && (
        <div role="dialog" aria-label="Filter and sort" className={cx(RAISED_SURFACE, 'absolute top-full right-0 z-20 mt-1.5 max-h-[70vh] w-[240px] divide-y divide-border overflow-y-auto rounded-xl')}>
          {sections.map((section) => (
            <div key={section.id} role="group" aria-label={section.title} className="py-2">
              <p className="px-3 pb-1 text-xs font-medium text-muted">{section.title}</p>
              {section.options.map((option) => {
                const selected = section.values.includes(option.value)
                return (
                  <button
                    key={option.value}
                    type="button"
                    aria-pressed={selected}
                    onClick={() => {
                      if (!section.multi) setOpen(false)
                      section.onChange(option.value)
                    }}
                    className={cx('flex w-full items-center justify-between px-3 py-1.5 text-left text-sm', selected ? 'font-medium text-text' : 'text-text-soft hover:text-text')}
                  >
                    <span>{option.label}</span>
                    {selected && (
                      <span aria-hidden="true" className="text-primary">
                        ✓
                      </span>
                    )}
                  </button>
                )
              })}
            </div>
          ))}
        </div>
      )}
    </div>
  )
}
