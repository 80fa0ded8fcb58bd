import { useCallback, useEffect, useRef, useState } from 'react'
import { BACKDROP_SURFACE, Button, RAISED_SURFACE, cx } from '../../../components'
import { InstallsStore } from '../../library/stores'
import {
  findLauncherUpdate,
  installFailedText,
  INSTALL_WAITS_TEXT,
  installLauncherUpdate,
  postponeLauncherUpdate,
  readUpdatePolicy,
  RESTART_WAITS_TEXT,
  UPDATE_CHECK_INTERVAL_MS,
  UPDATE_COUNTDOWN_S,
  waitUntilWindowVisible,
  type UpdateOffer,
} from '../api/launcherUpdate'

export interface LauncherUpdateOverlayProps {
  version: string
  plan: UpdateOffer['plan']
  onInstall: () => void
  /** What the countdown's end does; `onInstall` when not given. */
  onCountdownEnd?: () => void
  onPostpone: () => void
  onDismiss: () => void
  /** A tool the launcher started is running: a restart would cut its network, so no countdown runs now. */
  toolsRunning?: boolean
  /** Why the last installation failed. */
  error?: string | null
}

export const WAITING_FOR_TOOLS_TEXT = 'It installs once your running tools have closed.'


function Countdown({ onZero }: { onZero: () => void }) {
  const [left, setLeft] = useState(UPDATE_COUNTDOWN_S)
  const latest = useRef(onZero)
  useEffect(() => {
    latest.current = onZero
  })
  useEffect(() => {
    if (left <= 0) {
      latest.current()
      return
    }
    const t = setTimeout(() => setLeft((n) => n - 1), 1000)
    return () => clearTimeout(t)
  }, [left])
  return (
    <p className="text-sm text-text-soft">
      It installs in {left} {left === 1 ? 'second' : 'seconds'} and restarts the launcher. Postpone waits a day.
    </p>
  )
}

export function LauncherUpdateOverlay({ version, plan, onInstall, onCountdownEnd, onPostpone, onDismiss, toolsRunning = false, error = null }: LauncherUpdateOverlayProps) {
  const waiting = plan === 'countdown' && toolsRunning
  // The card sits below the panels (z-40 and up): a notice never covers the settings, the cart or the downloads.
  const card = cx(RAISED_SURFACE, 'fixed right-4 bottom-4 z-[35] flex w-[340px] flex-col gap-2 rounded-xl border border-border p-4')
  if (plan === 'waiting') {
    return (
      <div role="status" className={card}>
        <p className="font-semibold text-text">Tanvo Launcher {version} is installed</p>
        <p className="text-sm text-text-soft">{RESTART_WAITS_TEXT}</p>
      </div>
    )
  }
  if (plan === 'notify' || waiting) {
    return (
      <div role="status" className={card}>
        <p className="font-semibold text-text">Tanvo Launcher {version} is available</p>
        <p className="text-sm text-text-soft">Updates include security fixes.</p>
        {waiting && <p className="text-sm text-text-soft">{WAITING_FOR_TOOLS_TEXT}</p>}
        {!waiting && toolsRunning && <p className="text-sm text-text-soft">{INSTALL_WAITS_TEXT}</p>}
        {error && (
          <p role="alert" className="text-sm text-danger">
            {error}
          </p>
        )}
        <div className="mt-1 flex items-center gap-4">
          <Button size="sm" onClick={onInstall}>
            Install now
          </Button>
          <Button size="sm" variant="ghost" onClick={onDismiss}>
            Later
          </Button>
        </div>
      </div>
    )
  }
  return (
    <div className={cx(BACKDROP_SURFACE, 'fixed inset-0 z-[70] grid place-items-center')}>
      <div role="alertdialog" aria-label="Launcher update" className={cx(RAISED_SURFACE, 'flex w-[420px] flex-col gap-3 rounded-2xl border border-border p-6')}>
        {plan === 'countdown' ? (
          <>
            <p className="text-lg font-semibold text-text">Tanvo Launcher {version} is ready</p>
            {/* A new countdown each time the plan becomes "countdown". */}
            <Countdown onZero={onCountdownEnd ?? onInstall} />
            <div className="mt-2 flex items-center gap-4">
              <Button onClick={onInstall}>Install now</Button>
              <Button variant="ghost" onClick={onPostpone}>
                Postpone
              </Button>
            </div>
          </>
        ) : (
          <>
            <span aria-hidden="true" className="size-6 animate-spin rounded-full border-2 border-primary border-t-transparent" />
            <p className="text-lg font-semibold text-text">Updating Tanvo Launcher to {version}...</p>
            <p className="text-sm text-text-soft">The launcher will restart automatically in a moment.</p>
          </>
        )}
      </div>
    </div>
  )
}

const anyRunning = (running: ReadonlyMap<string, boolean>) => [...running.values()].some(Boolean)

/** Looks for a launcher update at mount and every 6 h, and presents the first offer found. */
export function LauncherUpdateController() {
  const [offer, setOffer] = useState<UpdateOffer | null>(null)
  const [error, setError] = useState<string | null>(null)
  // The proxy and the exit watchers of started tools live in this process: no countdown restarts it under them.
  const toolsRunning = InstallsStore((s) => anyRunning(s.running))

  useEffect(() => {
    let alive = true
    const round = async () => {
      try {
        const policy = await readUpdatePolicy()
        const found = await findLauncherUpdate({ ...policy, now: Date.now() })
        if (!found) return
        await waitUntilWindowVisible()
        // A shown offer is never replaced by a later check.
        if (alive) setOffer((current) => current ?? found)
      } catch {
        // the next round tries again
      }
    }
    void round()
    const timer = setInterval(() => void round(), UPDATE_CHECK_INTERVAL_MS)
    return () => {
      alive = false
      clearInterval(timer)
    }
  }, [])

  const shown = useRef<UpdateOffer | null>(null)
  useEffect(() => {
    shown.current = offer
  })

  // Installs exactly the release on screen, not whatever a later check left behind.
  const install = useCallback(() => {
    const current = shown.current
    if (!current || current.plan === 'installing' || current.plan === 'waiting') return
    setError(null)
    const next: UpdateOffer = { ...current, plan: 'installing' }
    shown.current = next
    setOffer(next)
    const waitForTools = () => setOffer((o) => (o ? { ...o, plan: 'waiting' } : o))
    installLauncherUpdate(current.update, waitForTools).catch((e: unknown) => {
      console.error('[launcher] update install failed:', e)
      setError(installFailedText(e))
      setOffer((o) => (o ? { ...o, plan: 'notify' } : o))
    })
  }, [])

  // The countdown's own end: never while a started tool runs (it may have started since the countdown began).
  const countdownDone = useCallback(() => {
    if (anyRunning(InstallsStore.getState().running)) return
    install()
  }, [install])

  const postpone = useCallback(() => {
    postponeLauncherUpdate().catch((e: unknown) => console.warn('postpone update:', e))
    setOffer((o) => (o ? { ...o, plan: 'notify' } : o))
  }, [])

  const dismiss = useCallback(() => {
    setError(null)
    setOffer(null)
  }, [])

  if (!offer) return null
  return (
    <LauncherUpdateOverlay
      version={offer.version}
      plan={offer.plan}
      onInstall={install}
      onCountdownEnd={countdownDone}
      onPostpone={postpone}
      onDismiss={dismiss}
      toolsRunning={toolsRunning}
      error={error}
    />
  )
}
