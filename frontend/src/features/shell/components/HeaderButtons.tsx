import { HeaderButton, Icon } from '../../../components'
import { PanelStore, useOpenPanel } from '../stores/navigation'

/** A download as the installs list holds it; only the fields the header needs. */
export interface DownloadEntry {
  state: string
  downloaded: number
  total: number | null
}

/** The header's download value: none without queued or running downloads, else the rounded percentage (≤ 100). */
export function downloadPercent(entries: readonly DownloadEntry[]): number | null {
  const active = entries.filter((e) => e.state === 'queued' || e.state === 'running')
  if (active.length === 0) return null
  const total = active.reduce((sum, e) => sum + (e.total ?? 0), 0)
  const done = active.reduce((sum, e) => sum + e.downloaded, 0)
  if (total === 0) return 0
  return Math.min(100, Math.round((done / total) * 100))
}

const RADIUS = 12
const CIRCUMFERENCE = 2 * Math.PI * RADIUS

export function DownloadsButton({ entries = [] }: { entries?: readonly DownloadEntry[] }) {
  const open = useOpenPanel() === 'downloads'
  const value = downloadPercent(entries)
  return (
    <HeaderButton
      label={value === null ? 'Downloads' : `Downloads, ${value}%`}
      title="Downloads"
      open={open}
      onClick={() => PanelStore.getState().toggle('downloads')}
    >
      {value !== null && (
        <svg viewBox="0 0 28 28" className="absolute inset-1 -rotate-90" aria-hidden="true" data-testid="download-progress">
          <circle cx="14" cy="14" r={RADIUS} fill="none" stroke="var(--color-border)" strokeWidth="2.5" />
          <circle
            cx="14"
            cy="14"
            r={RADIUS}
            fill="none"
            stroke="var(--color-primary)"
            strokeWidth="2.5"
            strokeLinecap="round"
            strokeDasharray={`${(value / 100) * CIRCUMFERENCE} ${CIRCUMFERENCE}`}
          />
        </svg>
      )}
      <Icon name="download" size={value === null ? 18 : 14} />
    </HeaderButton>
  )
}

/** "Cart", or "Cart, N item(s)" with a badge. */
export function cartLabel(count: number): string {
  return count === 0 ? 'Cart' : `Cart, ${count} item${count === 1 ? '' : 's'}`
}

export function CartButton({ count = 0 }: { count?: number }) {
  const open = useOpenPanel() === 'cart'
  return (
    <HeaderButton label={cartLabel(count)} title="Cart" open={open} onClick={() => PanelStore.getState().toggle('cart')}>
      <Icon name="cart" />
      {count > 0 && (
        <span aria-hidden="true" className="absolute -top-0.5 -right-0.5 grid min-w-4 place-items-center rounded-full bg-accent px-1 text-[10px] font-semibold leading-4 text-ink">
          {count}
        </span>
      )}
    </HeaderButton>
  )
}

/** The account button's face: the avatar, else the name's first character in upper case, else "?". */
export function accountInitial(username: string | null): string {
  return username ? Array.from(username)[0]!.toUpperCase() : '?'
}

/** `loading`: the profile has not answered yet, so the circle stays empty rather than showing "?". */
export function AccountButton({ username, avatarUrl, loading = false }: { username: string | null; avatarUrl: string | null; loading?: boolean }) {
  const open = useOpenPanel() === 'settings'
  return (
    <HeaderButton label="Account" title={username ?? 'Account'} open={open} onClick={() => PanelStore.getState().show('settings')}>
      {avatarUrl ? (
        <img src={avatarUrl} alt="" referrerPolicy="no-referrer" className="size-7 rounded-full object-cover" />
      ) : (
        <span aria-hidden="true" className="grid size-7 place-items-center rounded-full bg-surface text-sm font-semibold text-text">
          {loading ? '' : accountInitial(username)}
        </span>
      )}
    </HeaderButton>
  )
}
