import { useState } from 'react'
import { Button, ErrorText, SettingsBlock, SettingsRow, SettingsSection, cx } from '../../../components'
import { AGE_STEPS, ParentalLockStore, pinWaitText, usePinWait, type AgeStep, type ParentalLockConfig } from '../stores/parentalLock'

export const PARENTAL_LOCK_FOOTNOTE =
  'Applies to this computer only. Parental control software such as JusProg cannot see inside the launcher, so set it here as well.'

/** A masked PIN input; its label is also its placeholder and accessible name. */
function PinField({ label, value, onChange }: { label: string; value: string; onChange: (v: string) => void }) {
  return (
    <input
      type="password"
      inputMode="numeric"
      autoComplete="off"
      maxLength={8}
      aria-label={label}
      placeholder={label}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      className="w-28 border-0 border-b border-border-strong bg-transparent py-1 text-sm text-text outline-none placeholder:text-muted focus:border-primary"
    />
  )
}

function Status({ on }: { on: boolean }) {
  return (
    <span className={cx('inline-flex items-center gap-1.5 text-sm', on ? 'text-ok' : 'text-text-soft')}>
      <span aria-hidden="true" className={cx('size-2 rounded-full', on ? 'bg-ok' : 'bg-border-strong')} />
      {on ? 'On' : 'Off'}
    </span>
  )
}

export interface ParentalLockForm {
  /** The lock's stored state has been read: until then it cannot be turned on. */
  ready: boolean
  config: ParentalLockConfig | null
  unlocked: boolean
  limit: AgeStep
  pin: string
  repeat: string
  error: string | null
  busy: boolean
  /** Seconds before the next PIN try is taken, after wrong ones. */
  wait: number
  setLimit(limit: AgeStep): void
  setPin(pin: string): void
  setRepeat(pin: string): void
  turnOff(): Promise<void>
  turnOn(): Promise<void>
}

/** The section's state: the lock as stored, the PIN fields and the turning on and off. */
export function useParentalLockForm(): ParentalLockForm {
  const ready = ParentalLockStore((s) => s.ready)
  const config = ParentalLockStore((s) => s.config)
  const unlocked = ParentalLockStore((s) => s.unlocked)
  const [limit, setLimit] = useState<AgeStep>(12)
  const [pin, setPin] = useState('')
  const [repeat, setRepeat] = useState('')
  const [error, setError] = useState<string | null>(null)
  const [busy, setBusy] = useState(false)
  const wait = usePinWait()

  const turnOff = async () => {
    setError(null)
    setBusy(true)
    try {
      if (await ParentalLockStore.getState().disable(pin)) setPin('')
      else setError('Wrong PIN.')
    } catch (e) {
      console.warn('parental lock off:', e)
      setError('Could not save the setting. Please try again.')
    } finally {
      setBusy(false)
    }
  }

  const turnOn = async () => {
    setError(null)
    if (pin !== repeat) {
      setError('The PINs do not match.')
      return
    }
    setBusy(true)
    try {
      await ParentalLockStore.getState().enable(pin, limit)
      setPin('')
      setRepeat('')
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e))
    } finally {
      setBusy(false)
    }
  }

  return { ready, config, unlocked, limit, pin, repeat, error, busy, wait, setLimit, setPin, setRepeat, turnOff, turnOn }
}

function lockDescription(config: ParentalLockConfig | null, unlocked: boolean): string {
  if (!config) return 'Hide games above an age rating on this computer. A PIN protects the setting.'
  return unlocked
    ? `Unlocked until the launcher restarts. Games rated above ${config.maxAge} are visible.`
    : `Games rated above ${config.maxAge} are hidden in the store and in your library.`
}

function TurnOffBlock({ form }: { form: ParentalLockForm }) {
  return (
    <SettingsBlock>
      <div className="flex flex-wrap items-center gap-4">
        <PinField label="PIN" value={form.pin} onChange={form.setPin} />
        <Button variant="ghost" size="sm" disabled={form.busy || form.wait > 0} onClick={() => void form.turnOff()}>
          Turn off
        </Button>
      </div>
      {form.wait > 0 && (
        <p role="timer" aria-live="polite" className="mt-3 text-sm text-text-soft">
          {pinWaitText(form.wait)}
        </p>
      )}
    </SettingsBlock>
  )
}

function TurnOnBlock({ form }: { form: ParentalLockForm }) {
  return (
    <SettingsBlock>
      <div className="flex flex-wrap items-center gap-4">
        <select
          aria-label="Highest age rating shown"
          value={form.limit}
          onChange={(e) => form.setLimit(Number(e.target.value) as AgeStep)}
          className="rounded-md border border-border bg-bg px-2 py-1 text-sm text-text"
        >
          {AGE_STEPS.map((step) => (
            <option key={step} value={step}>
              Up to {step}
            </option>
          ))}
        </select>
        <PinField label="New PIN" value={form.pin} onChange={form.setPin} />
        <PinField label="Repeat PIN" value={form.repeat} onChange={form.setRepeat} />
        <Button size="sm" disabled={!form.ready || form.busy} onClick={() => void form.turnOn()}>
          Turn on
        </Button>
      </div>
    </SettingsBlock>
  )
}

/** The "Parental controls" section of the settings panel. */
export function ParentalLockSection() {
  const form = useParentalLockForm()
  const { config, unlocked, error } = form
  const rows = [
    <SettingsRow
      key="row"
      label="Age limit for games"
      description={lockDescription(config, unlocked)}
      control={
        config && unlocked ? (
          <Button variant="ghost" size="sm" onClick={() => ParentalLockStore.getState().relock()}>
            Lock again
          </Button>
        ) : (
          <Status on={config !== null} />
        )
      }
    />,
  ]
  if (config && !unlocked) rows.push(<TurnOffBlock key="off" form={form} />)
  else if (!config) rows.push(<TurnOnBlock key="on" form={form} />)
  if (error) {
    rows.push(
      <SettingsBlock key="error">
        <ErrorText>{error}</ErrorText>
      </SettingsBlock>,
    )
  }

  return (
    <SettingsSection title="Parental controls" footnote={PARENTAL_LOCK_FOOTNOTE}>
      {rows}
    </SettingsSection>
  )
}
