// Installed and running tools as the launcher reports them, and the downloads the user started this run. Fed by
// the launcher's events and the actions; nothing of it is persisted.
import { create } from 'zustand'
import { invoke, listen, type EventPayload, type InstallManifest } from '../../../platform'
import { openSettings } from '../../../lib/settingsFile'
import { backendClient, makerRequest } from '../../account/client'
import type { InstallEntry } from './types'

export interface InstallsState {
  // Maps keep the order in which tools first appeared (object keys would put numeric ids first).
  entries: ReadonlyMap<string, InstallEntry>
  manifests: ReadonlyMap<string, InstallManifest>
  running: ReadonlyMap<string, boolean>
  set(toolId: string, patch: Partial<InstallEntry>): void
  remove(toolId: string): void
  /** Drops the rows of finished downloads ("done", "error", "cancelled"): the previous user's, at a change of user. */
  dropFinished(): void
  setManifest(toolId: string, manifest?: InstallManifest | null): void
  setRunning(toolId: string, flag: boolean): void
  hydrate(): Promise<void>
}

function newEntry(toolId: string): InstallEntry {
  return { toolId, toolTitle: toolId, version: '', state: 'queued', downloaded: 0, total: null, speedBps: 0 }
}

export const InstallsStore = create<InstallsState>()((setState, getState) => ({
  entries: new Map(),
  manifests: new Map(),
  running: new Map(),
  set(toolId, patch) {
    setState((s) => {
      const entries = new Map(s.entries)
      entries.set(toolId, { ...(s.entries.get(toolId) ?? newEntry(toolId)), ...patch, toolId })
      return { entries }
    })
  },
  remove(toolId) {
    if (!getState().entries.has(toolId)) return
    setState((s) => {
      const entries = new Map(s.entries)
      entries.delete(toolId)
      return { entries }
    })
  },
  dropFinished() {
    setState((s) => ({ entries: new Map([...s.entries].filter(([, e]) => e.state === 'queued' || e.state === 'running')) }))
  },
  setManifest(toolId, manifest) {
    setState((s) => {
      const manifests = new Map(s.manifests)
      if (manifest) manifests.set(toolId, manifest)
      else manifests.delete(toolId)
      return { manifests }
    })
  },
  setRunning(toolId, flag) {
    setState((s) => ({ running: new Map(s.running).set(toolId, flag) }))
  },
  async hydrate() {
    try {
      const list = await invoke('list_manifests')
      setState({ manifests: new Map(list.map((m) => [m.tool_id, m])) })
    } catch (e) {
      console.warn('hydrate manifests:', e)
    }
    try {
      const ids = await invoke('list_running')
      setState({ running: new Map(ids.map((id) => [id, true])) })
      await refreshTrayRunning()
    } catch {
      // the old flags stay
    }
  },
}))

/** The store as a hook: `useInstalls((s) => s.entries)`. */
export const useInstalls = InstallsStore

/**
 * The installation under way for a tool: the outcome every caller shares (a second install of the tool joins it),
 * and whether the user cancelled it. It is forgotten when it ends.
 */
export interface InstallRun {
  done: Promise<InstallManifest>
  cancelled: boolean
}
export const installRuns = new Map<string, InstallRun>()

// Progress of an installation the user cancelled is dropped until it ends, so the row that Cancel removed does
// not come back (as "Downloading" or as a "Cancelled" row) from events still on their way.
const cancelledRun = (toolId: string) => installRuns.get(toolId)?.cancelled === true

/**
 * The user who started each tool (by its id; null when nobody was signed in): its play time is reported for that
 * user only. Set by the launch action, taken by the tool's exit.
 */
export const toolStarters = new Map<string, string | null>()

/** Titles the launch action was given, for the tray's list of running tools; kept for the run. */
export const trayTitles = new Map<string, string>()

/** Names of the running tools, in the order of the running map. */
export function runningToolNames(): string[] {
  const { running, entries } = InstallsStore.getState()
  return [...running]
    .filter(([, flag]) => flag)
    .map(([id]) => trayTitles.get(id) ?? entries.get(id)?.toolTitle ?? id)
}

/** Tells the tray which tools run; failures never reach the user. */
export async function refreshTrayRunning(): Promise<void> {
  try {
    await invoke('set_tray_running', { names: runningToolNames() })
  } catch {
    // the tray keeps its old list
  }
}

/**
 * Sends a finished run's play time for the user who started the tool; it is dropped when another user (or nobody)
 * is signed in by then, or when the tool was started before this page (its starter is not known). Failures are
 * swallowed.
 */
export async function reportPlaytime(toolId: string, playtimeMs: number): Promise<void> {
  const starter = toolStarters.get(toolId)
  toolStarters.delete(toolId)
  try {
    const { data } = await backendClient.auth.getSession()
    const token = data.session?.access_token
    if (!starter || data.session?.user.id !== starter || !token) return
    await makerRequest(`/api/tools/${encodeURIComponent(toolId)}/playtime`, { method: 'POST', json: { playtime_ms: playtimeMs }, token })
  } catch {
    // the play time of this run is lost
  }
}

/** Attempts per listener within one call of listenInstallEvents, and the pause before a repeated attempt. */
export const LISTEN_ATTEMPTS = 3
const LISTEN_RETRY_MS = 200

// Events whose listener is registered for this page, and the registration under way.
const registered = new Set<string>()
let registering: Promise<void> | null = null

// The launcher's events this state follows.
const INSTALL_EVENTS = ['download://progress', 'download://done', 'launch://start', 'launch://exit'] as const
type InstallEvent = (typeof INSTALL_EVENTS)[number]
type InstallEventHandlers = { [E in InstallEvent]: (payload: EventPayload<E>) => void }

function installEventHandlers(): InstallEventHandlers {
  const store = () => InstallsStore.getState()
  return {
    'download://progress': (p) => {
      if (cancelledRun(p.tool_id)) return
      // The launcher reports the same figures again while nothing arrives: only new bytes count as moving.
      const before = store().entries.get(p.tool_id)
      const moved = before?.state !== 'running' || before.downloaded !== p.downloaded || before.movedAt === undefined
      store().set(p.tool_id, {
        ...(moved ? { movedAt: Date.now() } : {}),
        downloaded: p.downloaded,
        total: p.total,
        speedBps: p.speed_bps,
        state: p.state === 'cancelled' ? 'cancelled' : 'running',
      })
    },
    'download://done': (p) => {
      if (cancelledRun(p.tool_id)) return
      const total = store().entries.get(p.tool_id)?.total
      store().set(p.tool_id, { state: 'done', archivePath: p.archive_path, ...(total != null ? { downloaded: total } : {}) })
    },
    'launch://start': (p) => {
      store().setRunning(p.tool_id, true)
      void refreshTrayRunning()
    },
    'launch://exit': (p) => {
      store().setRunning(p.tool_id, false)
      void refreshTrayRunning().then(() => reportPlaytime(p.tool_id, p.playtime_ms))
    },
  }
}

async function listenRetrying<E extends InstallEvent>(event: E, handler: InstallEventHandlers[E]): Promise<void> {
  for (let attempt = 1; ; attempt++) {
    try {
      await listen(event, handler)
      return
    } catch (e) {
      if (attempt >= LISTEN_ATTEMPTS) throw e
      await new Promise((r) => setTimeout(r, LISTEN_RETRY_MS))
    }
  }
}

/**
 * Registers the download and launch listeners once per page, however often it is called; a call during the
 * registration shares it. A registration that keeps failing rejects the call, and the next call registers the
 * listeners still missing, so the four are never left half-done for good.
 */
export function listenInstallEvents(): Promise<void> {
  if (registering) return registering
  if (INSTALL_EVENTS.every((event) => registered.has(event))) return Promise.resolve()
  const handlers = installEventHandlers()
  registering = (async () => {
    try {
      for (const event of INSTALL_EVENTS) {
        if (registered.has(event)) continue
        await listenRetrying(event, handlers[event])
        registered.add(event)
      }
    } finally {
      registering = null
    }
  })()
  return registering
}

/** The "install_path" setting when it holds a non-empty text, else null (also when settings.json is unreadable). */
export async function readInstallPath(): Promise<string | null> {
  try {
    const value = await (await openSettings()).get('install_path')
    return typeof value === 'string' && value ? value : null
  } catch {
    return null
  }
}

/** For tests, whose every case starts a new page. */
export function resetInstallsForTests(): void {
  registered.clear()
  registering = null
  trayTitles.clear()
  toolStarters.clear()
  installRuns.clear()
  InstallsStore.setState({ entries: new Map(), manifests: new Map(), running: new Map() })
}
