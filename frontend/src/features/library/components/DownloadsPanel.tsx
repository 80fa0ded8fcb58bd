import { Button, Icon, SectionLabel } from '../../../components'
import { cancelInstall, startInstall } from '../api/actions'
import { formatBytes, progressPercent, timeLeftText, WAITING_FOR_SERVER_TEXT } from '../format'
import { InstallsStore, useInstalls } from '../stores/installs'
import type { InstallEntry } from '../types'
import { useStalled } from './useStalled'

const STATUS: Record<string, string> = { queued: 'Waiting', done: 'Installed', cancelled: 'Cancelled', error: 'Failed' }

function runningText(e: InstallEntry, stalled: boolean): string {
  const parts = [
    e.total ? `${formatBytes(e.downloaded)} of ${formatBytes(e.total)}` : formatBytes(e.downloaded),
    // Speed and time left of a download that stands still would be stale figures.
    stalled ? WAITING_FOR_SERVER_TEXT : e.speedBps > 0 ? `${formatBytes(e.speedBps)}/s` : '',
    stalled ? '' : (timeLeftText(e) ?? ''),
  ]
  return parts.filter(Boolean).join(' · ')
}

/** The row's status text: "Waiting", the progress figures, "Installed", "Cancelled" or "Failed". */
export function statusText(e: InstallEntry, stalled = false): string {
  return e.state === 'running' ? runningText(e, stalled) : (STATUS[e.state] ?? e.state)
}

export function DownloadRow({ entry }: { entry: InstallEntry }) {
  const active = entry.state === 'running' || entry.state === 'queued'
  const pct = progressPercent(entry) ?? 0
  const action = active ? 'Cancel' : 'Remove'
  const stalled = useStalled(entry)
  return (
    <li className="flex items-center gap-3 px-3 py-2.5">
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm font-medium text-text">{entry.toolTitle}</div>
        <div className="truncate text-xs text-muted">
          {entry.version && `v${entry.version} · `}
          {statusText(entry, stalled)}
        </div>
        {entry.error && (
          <div className="mt-1 flex flex-col items-start gap-1">
            <p className="text-xs text-danger">{entry.error}</p>
            {entry.state === 'error' && (
              <Button size="sm" variant="ghost" onClick={() => void startInstall(entry.toolId, entry.toolTitle, entry.version || 'latest').catch(() => {})}>
                Try again
              </Button>
            )}
          </div>
        )}
        {entry.state === 'running' && (
          <div
            role="progressbar"
            aria-label={`${entry.toolTitle} download`}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={pct}
            className="mt-1.5 h-[5px] overflow-hidden rounded-full bg-surface"
          >
            <div className="h-full rounded-full bg-primary transition-[width] duration-300" style={{ width: `${pct}%` }} />
          </div>
        )}
      </div>
      <button
        type="button"
        title={action}
        aria-label={`${action} ${entry.toolTitle}`}
        onClick={() => (active ? void cancelInstall(entry.toolId) : InstallsStore.getState().remove(entry.toolId))}
        className="grid size-7 shrink-0 place-items-center rounded-md text-text-soft hover:bg-surface hover:text-text"
      >
        <Icon name="x" size={14} />
      </button>
    </li>
  )
}

/** Every download of this run, grouped: running, then "Up next", then "Finished". */
export function DownloadsPanel() {
  const entries = [...useInstalls((s) => s.entries).values()]
  const running = entries.filter((e) => e.state === 'running')
  const queued = entries.filter((e) => e.state === 'queued')
  const finished = entries.filter((e) => e.state === 'done' || e.state === 'error' || e.state === 'cancelled')
  return (
    <div className="py-2">
      <h2 className="px-3 pt-1 pb-2 text-base font-semibold">Downloads</h2>
      {running.length === 0 && queued.length === 0 && <p className="px-3 py-2 text-sm text-muted">Nothing downloading right now.</p>}
      {running.length > 0 && (
        <ul aria-label="Downloading">
          {running.map((e) => (
            <DownloadRow key={e.toolId} entry={e} />
          ))}
        </ul>
      )}
      {queued.length > 0 && (
        <>
          <SectionLabel>Up next</SectionLabel>
          <ul aria-label="Up next">
            {queued.map((e) => (
              <DownloadRow key={e.toolId} entry={e} />
            ))}
          </ul>
        </>
      )}
      {finished.length > 0 && (
        <>
          <SectionLabel>Finished</SectionLabel>
          <ul aria-label="Finished">
            {finished.map((e) => (
              <DownloadRow key={e.toolId} entry={e} />
            ))}
          </ul>
        </>
      )}
    </div>
  )
}
