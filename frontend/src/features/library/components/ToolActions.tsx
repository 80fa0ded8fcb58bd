import { useCallback, useEffect, useRef, useState } from 'react'
import { Button, ErrorText } from '../../../components'
import {
  cancelInstall,
  InstallCancelledError,
  launchInstalledTool,
  NetworkProtectionRequiredError,
  setupNetworkProtection,
  startInstall,
  uninstallInstalledTool,
} from '../api/actions'
import { recordToolOpen, type LibraryEntry } from '../../catalogue'
import { formatBytes, progressPercent, WAITING_FOR_SERVER_TEXT } from '../format'
import { InstallsStore, useInstalls } from '../stores/installs'
import type { ActionTool, InstallEntry, InstallManifest } from '../types'
import { hasUpdate } from '../version'
import { useStalled } from './useStalled'

/** How long a started tool must still run before the launch counts as successful. */
export const QUIT_CHECK_MS = 2000
export const QUIT_AT_START_MESSAGE =
  'The app quit right after starting. Uninstall it and install it again; if that does not help, contact the developer.'

/**
 * A launch this soon after an install click belongs to the same gesture: the second click of a double-click on
 * "Install" lands on "Launch" when the installation finished in between, and must not start the tool.
 */
export const ACTION_SETTLE_MS = 600

export interface ToolActions {
  entry: InstallEntry | undefined
  manifest: InstallManifest | undefined
  running: boolean
  installed: boolean
  updateAvailable: boolean
  downloading: boolean
  progressPct: number | null
  actionError: string | null
  /** A neutral note on the last action, such as a cancelled download. */
  note: string | null
  /** The last installation failed: the notices offer to try it again. */
  installFailed: boolean
  protectionNote: string | null
  confirmUninstall: boolean
  /** True for a moment after an install click: "Launch" shows disabled, so a double-click cannot start the tool. */
  settling: boolean
  /** From the click on "Launch" until the launcher has answered the start: "Launch" is busy, a second click does nothing. */
  launching: boolean
  setActionError(text: string | null): void
  setConfirmUninstall(flag: boolean): void
  handleInstall(): Promise<void>
  handleLaunch(): Promise<void>
  handleSetUpProtection(): Promise<void>
  handleCancel(): Promise<void>
  handleUninstall(): Promise<void>
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e))
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

/** The notices of the last action, and the one way to run an action: with them cleared first. */
function useActionNotices() {
  const [actionError, setActionError] = useState<string | null>(null)
  const [note, setNote] = useState<string | null>(null)
  const [protectionNote, setProtectionNote] = useState<string | null>(null)
  const [installFailed, setInstallFailed] = useState(false)

  /** Runs an action with the notices cleared; true when it failed with an error to show. */
  const run = useCallback(async (action: () => Promise<unknown>): Promise<boolean> => {
    setActionError(null)
    setNote(null)
    setProtectionNote(null)
    setInstallFailed(false)
    try {
      await action()
    } catch (e) {
      if (e instanceof NetworkProtectionRequiredError) setProtectionNote(e.message)
      else if (e instanceof InstallCancelledError) setNote(e.message)
      else {
        setActionError(messageOf(e))
        return true
      }
    }
    return false
  }, [])
  return { actionError, note, protectionNote, installFailed, setActionError, setProtectionNote, setInstallFailed, run }
}

/** The moment after an install click in which "Launch" stays disabled (see ACTION_SETTLE_MS). */
function useSettling() {
  const installClickedAt = useRef(Number.NEGATIVE_INFINITY)
  const [settling, setSettling] = useState(false)
  const settleTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  useEffect(() => () => clearTimeout(settleTimer.current), [])
  const installClicked = () => {
    installClickedAt.current = Date.now()
    setSettling(true)
    clearTimeout(settleTimer.current)
    settleTimer.current = setTimeout(() => setSettling(false), ACTION_SETTLE_MS)
  }
  const settled = () => Date.now() - installClickedAt.current >= ACTION_SETTLE_MS
  return { settling, installClicked, settled }
}

/** The install, launch, protection and uninstall actions of one tool, with the errors to show. */
export function useToolActions(tool: ActionTool | null | undefined): ToolActions {
  const id = tool?.id
  const entry = useInstalls((s) => (id ? s.entries.get(id) : undefined))
  const manifest = useInstalls((s) => (id ? s.manifests.get(id) : undefined))
  const running = useInstalls((s) => (id ? s.running.get(id) === true : false))
  const notices = useActionNotices()
  const { run, setActionError, setProtectionNote } = notices
  const { settling, installClicked, settled } = useSettling()
  const [confirmUninstall, setConfirmUninstall] = useState(false)

  // The ref answers a second click that comes before the busy state has been drawn.
  const launchingNow = useRef(false)
  const [launching, setLaunching] = useState(false)
  const launch = useCallback(async () => {
    if (!tool || launchingNow.current) return
    launchingNow.current = true
    setLaunching(true)
    await run(async () => {
      try {
        await launchInstalledTool(tool.id, tool.slug, tool.title)
      } finally {
        launchingNow.current = false
        setLaunching(false)
      }
      recordToolOpen(tool.id).catch(() => {})
      await sleep(QUIT_CHECK_MS)
      if (InstallsStore.getState().running.get(tool.id) !== true) throw new Error(QUIT_AT_START_MESSAGE)
    })
  }, [tool, run])

  const installed = manifest !== undefined
  return {
    entry,
    manifest,
    running,
    installed,
    updateAvailable: installed && hasUpdate(tool?.version, manifest.version),
    downloading: entry?.state === 'running' || entry?.state === 'queued',
    progressPct: entry ? progressPercent(entry) : null,
    actionError: notices.actionError,
    note: notices.note,
    installFailed: notices.installFailed || entry?.state === 'error',
    protectionNote: notices.protectionNote,
    confirmUninstall,
    settling,
    launching,
    setActionError,
    setConfirmUninstall,
    handleInstall: async () => {
      if (!tool) return
      installClicked()
      if (await run(() => startInstall(tool.id, tool.title, tool.version || 'latest'))) notices.setInstallFailed(true)
    },
    handleLaunch: async () => {
      if (settled()) await launch()
    },
    handleSetUpProtection: async () => {
      if (!tool) return
      try {
        await setupNetworkProtection(tool.id, tool.slug)
      } catch (e) {
        setProtectionNote(messageOf(e))
        return
      }
      await launch()
    },
    handleCancel: async () => {
      if (!tool) return
      await cancelInstall(tool.id)
    },
    handleUninstall: async () => {
      if (!tool) return
      setConfirmUninstall(false)
      setActionError(null)
      try {
        await uninstallInstalledTool(tool.id)
      } catch (e) {
        setActionError(messageOf(e))
      }
    },
  }
}

function Bar({ pct }: { pct: number | null }) {
  return (
    <div className="mt-1.5 h-[5px] overflow-hidden rounded-full bg-surface">
      <div className="h-full rounded-full bg-primary transition-[width] duration-300" style={{ width: `${pct ?? 0}%` }} />
    </div>
  )
}

/** The progress line of a tool being downloaded, with its "Cancel". */
export function InstallProgress({ actions }: { actions: ToolActions }) {
  const { entry, progressPct } = actions
  const amount = progressPct !== null ? `${progressPct}%` : formatBytes(entry?.downloaded ?? 0)
  // A download that stands still says so instead of a speed it no longer has.
  const speed = useStalled(entry) ? ` · ${WAITING_FOR_SERVER_TEXT}` : entry && entry.speedBps > 0 ? ` · ${formatBytes(entry.speedBps)}/s` : ''
  return (
    <div className="flex min-w-[230px] items-center gap-4">
      <div className="min-w-0 flex-1">
        <div className="flex items-baseline justify-between gap-3 text-sm">
          <span className="font-semibold">{entry?.state === 'queued' ? 'Queued' : 'Downloading'}</span>
          <span className="font-mono text-xs text-text-soft">
            {amount}
            {speed}
          </span>
        </div>
        <Bar pct={progressPct} />
      </div>
      <Button variant="ghost" size="sm" onClick={() => void actions.handleCancel()}>
        Cancel
      </Button>
    </div>
  )
}

/** The protection note and its button; the button stays busy while the set-up and the launch after it run. */
export function ProtectionPrompt({ message, onSetUp }: { message: string; onSetUp: () => Promise<void> }) {
  const [busy, setBusy] = useState(false)
  return (
    <div className="flex flex-col items-start gap-2">
      <ErrorText>{message}</ErrorText>
      <Button
        size="sm"
        loading={busy}
        onClick={() => {
          setBusy(true)
          void onSetUp().finally(() => setBusy(false))
        }}
      >
        Set up protection
      </Button>
    </div>
  )
}

/** Under the action buttons: the uninstall question, the last error, the protection prompt. */
export function ToolActionNotices({ actions, title }: { actions: ToolActions; title: string }) {
  const error = actions.actionError ?? actions.entry?.error
  return (
    <div className="flex flex-col gap-3">
      {actions.confirmUninstall && (
        <div className="flex flex-wrap items-center gap-4 text-sm">
          <span>{`Uninstall "${title}"?`}</span>
          <Button variant="ghost" size="sm" danger onClick={() => void actions.handleUninstall()}>
            Uninstall
          </Button>
          <Button variant="ghost" size="sm" onClick={() => actions.setConfirmUninstall(false)}>
            Cancel
          </Button>
        </div>
      )}
      {error && <ErrorText>{error}</ErrorText>}
      {error && actions.installFailed && (
        <Button size="sm" variant="ghost" className="self-start" onClick={() => void actions.handleInstall()}>
          Try again
        </Button>
      )}
      {!error && actions.note && (
        <p role="status" className="text-sm text-text-soft">
          {actions.note}
        </p>
      )}
      {actions.protectionNote && <ProtectionPrompt message={actions.protectionNote} onSetUp={actions.handleSetUpProtection} />}
    </div>
  )
}

/** What the library says of a tool that is no longer in the catalogue. */
export function libraryNote(entry: Pick<LibraryEntry, 'id'> & { tools: Pick<LibraryEntry['tools'], 'unlisted_at'> | null }): string | null {
  if (!entry.tools?.unlisted_at) return null
  return entry.id.startsWith('own-') ? 'Not listed' : 'No longer sold'
}
