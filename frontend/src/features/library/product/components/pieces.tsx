import { useState, type ReactNode } from 'react'
import { Button, ErrorText } from '../../../../components'
import { openUrl } from '../../../../platform/opener'
import { legalParties, responsibleLabel, type MakerRecord } from '../../../account'
import { type PriceFields, PriceTag } from '../../../catalogue'
import { ParentalLockStore, pinWaitText, usePinWait } from '../../../shell/stores'
import { ageRatingInfo, reportRatingUrl, safeWebsite, type AgeRatingFields } from '../product'

// Opener failures are not the user's to handle: the button simply does nothing visible.
export const openInBrowser = (url: string) => void openUrl(url).catch(() => {})

const LINK_BUTTON = 'cursor-pointer text-primary underline decoration-border-strong underline-offset-4 hover:decoration-current'

export function LinkButton({ onClick, children }: { onClick(): void; children: ReactNode }) {
  return (
    <button type="button" className={LINK_BUTTON} onClick={onClick}>
      {children}
    </button>
  )
}

export function AgeRatingLine({ tool, slug }: { tool: AgeRatingFields; slug: string }) {
  const info = ageRatingInfo(tool)
  if (!info) return null
  const extra = [info.reasons, ...info.descriptors].filter((t) => t !== '')
  return (
    <p className="text-[13px] leading-relaxed text-text-soft">
      <span className="mr-2 inline-block rounded-[5px] border border-border-strong px-1.5 py-px text-xs font-semibold text-text">{info.badge}</span>
      {info.label}
      {extra.length > 0 && ` · ${extra.join(' · ')}`}{' '}
      <LinkButton onClick={() => openInBrowser(reportRatingUrl(slug))}>Report a wrong rating</LinkButton>
    </p>
  )
}

export function AgeLimitPrompt({ rating, limit }: { rating: number; limit: number }) {
  const [pin, setPin] = useState('')
  const [error, setError] = useState<string | null>(null)
  const wait = usePinWait()
  const checking = ParentalLockStore((s) => s.checking)
  const unlock = async () => {
    if (wait > 0 || checking) return
    setError(null)
    // A right PIN lifts the limit for the whole run; the page then shows the tool by itself.
    if (!(await ParentalLockStore.getState().unlock(pin))) setError('Wrong PIN.')
  }
  return (
    <section className="mx-auto mt-10 flex max-w-[440px] flex-col gap-3">
      <h1 className="text-[22px] font-semibold text-text">{`This game is rated ${rating}`}</h1>
      <p className="text-sm text-text-soft">
        {`Parental controls on this computer hide games rated above ${limit}. Enter the PIN to show it until the launcher restarts.`}
      </p>
      <form
        className="flex items-end gap-3"
        onSubmit={(e) => {
          e.preventDefault()
          void unlock()
        }}
      >
        <input
          type="password"
          inputMode="numeric"
          autoComplete="off"
          maxLength={8}
          placeholder="PIN"
          aria-label="PIN"
          value={pin}
          onChange={(e) => setPin(e.target.value)}
          className="w-40 border-b border-border-strong bg-transparent py-1.5 text-text outline-none focus:border-primary"
        />
        <Button type="submit" size="sm" disabled={wait > 0} loading={checking}>
          Unlock
        </Button>
      </form>
      {error && <ErrorText>{error}</ErrorText>}
      {wait > 0 && (
        <p role="timer" aria-live="polite" className="text-sm text-text-soft">
          {pinWaitText(wait)}
        </p>
      )}
    </section>
  )
}

export function DetailRow({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div className="flex gap-3 py-1.5 text-[13px]">
      <dt className="w-24 shrink-0 text-muted">{label}</dt>
      <dd className="min-w-0 break-words text-text">{value}</dd>
    </div>
  )
}

/** "Developer" and "Publisher": the manufacturer, its website a button only when it is a web address. */
export function MakerRows({ maker }: { maker: MakerRecord | null | undefined }) {
  const { manufacturer } = legalParties(maker)
  if (!manufacturer) return null
  const website = safeWebsite(manufacturer.website)
  const value = website ? <LinkButton onClick={() => openInBrowser(website)}>{manufacturer.name}</LinkButton> : manufacturer.name
  return (
    <>
      <DetailRow label="Developer" value={value} />
      <DetailRow label="Publisher" value={value} />
    </>
  )
}

export function EuResponsibleNote({ maker, now = new Date() }: { maker: MakerRecord | null | undefined; now?: Date }) {
  const person = legalParties(maker).responsibleInEu
  if (!person) return null
  return <p className="mt-6 text-xs text-muted">{`${responsibleLabel(now)}: ${[person.name, ...person.lines, person.email].join(', ')}.`}</p>
}

export function PriceBlock({ tool }: { tool: PriceFields }) {
  return <PriceTag tool={tool} className="text-[26px] font-semibold text-text" />
}
