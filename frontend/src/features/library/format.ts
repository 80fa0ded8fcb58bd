// Formatting shared by the install screens.
import type { InstallEntry } from './types'

/** Binary units: "1023 B", "1.0 KB", "1.0 MB", "1.50 GB". */
export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KB`
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`
  return `${(n / 1024 ** 3).toFixed(2)} GB`
}

type Progress = Pick<InstallEntry, 'downloaded' | 'total' | 'speedBps'>

/** How long a running download may stand still before it says that it waits for the server. */
export const STALL_HINT_MS = 5000
export const WAITING_FOR_SERVER_TEXT = 'Waiting for the server…'

/** Milliseconds until a running download counts as standing still (0: it does now); null when it is not running. */
export function stallIn(entry: Pick<InstallEntry, 'state' | 'movedAt'> | undefined, now: number = Date.now()): number | null {
  if (entry?.state !== 'running' || entry.movedAt === undefined) return null
  return Math.max(0, entry.movedAt + STALL_HINT_MS - now)
}

/** The rounded download percentage (at most 100), or null while the total is unknown. */
export function progressPercent(entry: Pick<InstallEntry, 'downloaded' | 'total'>): number | null {
  if (!entry.total) return null
  return Math.min(100, Math.round((100 * entry.downloaded) / entry.total))
}

/** "17s left", "2m left", "1.5h left", or null when it cannot be told. */
export function timeLeftText(entry: Progress): string | null {
  if (!entry.total || entry.speedBps <= 0) return null
  const s = (entry.total - entry.downloaded) / entry.speedBps
  if (s <= 0) return null
  if (s < 60) return `${Math.round(s)}s left`
  if (s < 3600) return `${Math.round(s / 60)}m left`
  return `${(s / 3600).toFixed(1)}h left`
}
