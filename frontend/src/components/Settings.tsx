import { Children, useId, type ReactNode } from 'react'
import { Switch } from './Switch'

export interface SettingsSectionProps {
  title: string
  footnote?: ReactNode
  children: ReactNode
}

/** A titled group of settings rows; `data-settings-section` carries the title for the settings navigation. */
export function SettingsSection({ title, footnote, children }: SettingsSectionProps) {
  const headingId = useId()
  return (
    <section data-settings-section={title} aria-labelledby={headingId} className="flex flex-col gap-2">
      <h3 id={headingId} className="text-sm font-semibold text-text">
        {title}
      </h3>
      <ul className="divide-y divide-border border-y border-border">
        {Children.toArray(children).map((child, i) => (
          <li key={i}>{child}</li>
        ))}
      </ul>
      {footnote && <p className="text-xs text-text-soft">{footnote}</p>}
    </section>
  )
}

export interface SettingsRowProps {
  label: ReactNode
  description?: ReactNode
  control?: ReactNode
  /** "label" renders the row as a label element, so a click on the text operates the control. */
  as?: 'div' | 'label'
}

export function SettingsRow({ label, description, control, as = 'div' }: SettingsRowProps) {
  const Tag = as
  return (
    <Tag className="flex items-center justify-between gap-4 px-4 py-3">
      <span className="flex min-w-0 flex-col gap-0.5">
        <span className="font-medium text-text">{label}</span>
        {description && <span className="text-sm text-text-soft">{description}</span>}
      </span>
      {control !== undefined && <span className="shrink-0">{control}</span>}
    </Tag>
  )
}

export interface SettingsSwitchRowProps {
  label: string
  description?: ReactNode
  checked: boolean
  onChange: (checked: boolean) => void
  disabled?: boolean
}

export function SettingsSwitchRow({ label, description, checked, onChange, disabled }: SettingsSwitchRowProps) {
  return (
    <SettingsRow
      as="label"
      label={label}
      description={description}
      control={<Switch label={label} checked={checked} onChange={onChange} disabled={disabled} />}
    />
  )
}

export function SettingsBlock({ children }: { children: ReactNode }) {
  return <div className="px-4 py-3">{children}</div>
}
