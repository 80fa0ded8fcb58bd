// When the launcher looks for its own update, whether it installs after a countdown or only offers it, and how it
// installs: through the package command on deb and rpm installs, else through the updater.
import {
  checkUpdate,
  downloadAndInstall,
  invoke,
  isWindowVisible,
  onWindowFocusChanged,
  relaunch,
  type LauncherUpdateInfo,
} from '../../../platform'
import { booleanSetting, openSettings, SETTINGS_DEFAULTS } from '../../../lib/settingsFile'
import { InstallsStore } from '../../library/stores'

export const POSTPONE_MS = 86_400_000
export const UPDATE_CHECK_INTERVAL_MS = 21_600_000
export const UPDATE_COUNTDOWN_S = 10
export const POSTPONED_UNTIL_KEY = 'launcherUpdatePostponedUntil'
export const AUTO_UPDATE_KEY = 'autoUpdateLauncher'

/** A found update carries the feed's answer itself, so that installing takes exactly the release that was shown. */
export type CheckResult = { available: true; version: string; notes?: string; update: LauncherUpdateInfo } | { available: false; error?: true }
export type UpdatePlan = 'countdown' | 'notify'
export interface UpdateOffer {
  version: string
  /** "waiting": installed, the restart waits for the started tools to close. */
  plan: UpdatePlan | 'installing' | 'waiting'
  update: LauncherUpdateInfo
}

/** Why installing did nothing: no update object was left to install. */
export const UPDATE_GONE_MESSAGE = 'This update is no longer available.'

export const UPDATE_DOWNLOAD_FAILED_TEXT = 'The update could not be downloaded. Check your connection, then try again later.'
export const UPDATE_CHECK_FAILED_TEXT = 'The downloaded update did not pass its signature check, so nothing was installed. Please try again later.'
export const UPDATE_UNFINISHED_TEXT =
  "Your system's package manager could not finish installing the update. Please try again later; if it keeps failing, update Tanvo Launcher with your system's software tool."
export const UPDATE_PASSWORD_TEXT = 'The update needs your administrator password. Try again and enter it when your system asks.'
export const UPDATE_DISK_FULL_TEXT = 'There is not enough disk space for the update. Free up space, then try again.'
export const UPDATE_FAILED_TEXT = 'The update could not be installed. Please try again later.'

/**
 * What the overlay and the settings panel show when an installation failed: what happened and what to do. The
 * launcher's own text ("download_and_install: HTTP 404 Not Found", the package tool's output) is for the log,
 * where the callers write it.
 */
export function installFailedText(e: unknown): string {
  const raw = e instanceof Error ? e.message : String(e)
  if (raw === UPDATE_GONE_MESSAGE) return raw
  if (/no space left|not enough disk space/i.test(raw)) return UPDATE_DISK_FULL_TEXT
  if (/password prompt was cancelled|not authorized|authentication/i.test(raw)) return UPDATE_PASSWORD_TEXT
  if (/signature|public key/i.test(raw)) return UPDATE_CHECK_FAILED_TEXT
  if (/^(update download|download_and_install|download): /.test(raw) || /HTTP \d{3}|package has \d+ bytes|larger than/.test(raw)) return UPDATE_DOWNLOAD_FAILED_TEXT
  if (/half-configured|half-installed|unpacked|installation failed|update install: |update to \S+ (failed|did not finish)|dpkg|rpm|apt/i.test(raw)) return UPDATE_UNFINISHED_TEXT
  return UPDATE_FAILED_TEXT
}
export interface UpdatePolicy {
  autoUpdate: boolean
  postponedUntil: number | null
}

let lastUpdate: LauncherUpdateInfo | null = null

export async function checkLauncherUpdate(): Promise<CheckResult> {
  let update: LauncherUpdateInfo | null
  try {
    update = await checkUpdate()
  } catch (e) {
    console.warn('update check failed:', e)
    return { available: false, error: true }
  }
  lastUpdate = update
  if (!update) return { available: false }
  return update.body ? { available: true, version: update.version, notes: update.body, update } : { available: true, version: update.version, update }
}

export async function isPackageUpdateMode(): Promise<boolean> {
  try {
    return (await invoke('package_update_mode')) === true
  } catch {
    return false
  }
}

export const INSTALL_WAITS_TEXT = 'Install now installs it; the launcher restarts once your running tools have closed, so they keep their network.'
export const RESTART_WAITS_TEXT = 'The launcher restarts once your running tools have closed, so they keep their network until then.'

const anyRunning = (running: ReadonlyMap<string, boolean>) => [...running.values()].some(Boolean)

/** Whether a tool the launcher started still runs, by the installs store. */
export function toolsRunning(): boolean {
  return anyRunning(InstallsStore.getState().running)
}

/** Resolves once no tool the launcher started runs any more, by the store's flags (kept by launch://exit). */
function noToolRunning(): Promise<void> {
  return new Promise((resolve) => {
    if (!toolsRunning()) return resolve()
    const off = InstallsStore.subscribe((s) => {
      if (anyRunning(s.running)) return
      off()
      resolve()
    })
  })
}

/**
 * Waits until no started tool runs: a restart would end the proxy and the exit watchers that live in this process,
 * so a tool would lose its network and the new launcher would not know it. The launcher's own list has the last
 * word, in case an event was missed.
 */
export async function waitForToolsClosed(): Promise<void> {
  for (;;) {
    await noToolRunning()
    let ids: string[]
    try {
      ids = await invoke('list_running')
    } catch {
      return
    }
    if (ids.length === 0) return
    for (const id of ids) InstallsStore.getState().setRunning(id, true)
  }
}

/**
 * Installs `offered` (else the last found update), then restarts once no started tool runs (`onInstalled` is told
 * when the restart waits for them); rejects with the installation's error, and with UPDATE_GONE_MESSAGE when there
 * is nothing to install, so a caller never waits for a restart that does not come.
 */
export async function installLauncherUpdate(offered?: LauncherUpdateInfo, onWaitingForTools?: () => void): Promise<void> {
  const update = offered ?? lastUpdate ?? (await checkUpdate())
  if (!update) throw new Error(UPDATE_GONE_MESSAGE)
  if (await isPackageUpdateMode()) await invoke('install_package_update', { rid: update.rid })
  else await downloadAndInstall(update.rid)
  if (toolsRunning()) onWaitingForTools?.()
  await waitForToolsClosed()
  await relaunch()
}

export function updatePlan({ autoUpdate, postponedUntil, now }: UpdatePolicy & { now: number }): UpdatePlan {
  const postponed = postponedUntil !== null && postponedUntil > now
  return autoUpdate && !postponed ? 'countdown' : 'notify'
}

export async function findLauncherUpdate(policy: UpdatePolicy & { now: number }): Promise<UpdateOffer | null> {
  const result = await checkLauncherUpdate()
  if (!result.available || !result.version) return null
  return { version: result.version, plan: updatePlan(policy), update: result.update }
}

export async function readUpdatePolicy(): Promise<UpdatePolicy> {
  try {
    const store = await openSettings()
    const auto = await store.get(AUTO_UPDATE_KEY)
    const until = await store.get(POSTPONED_UNTIL_KEY)
    return {
      autoUpdate: booleanSetting(auto, SETTINGS_DEFAULTS.autoUpdateLauncher),
      postponedUntil: typeof until === 'number' && Number.isFinite(until) ? until : null,
    }
  } catch {
    return { autoUpdate: true, postponedUntil: null }
  }
}

export async function postponeLauncherUpdate(now = Date.now()): Promise<void> {
  const store = await openSettings()
  await store.set(POSTPONED_UNTIL_KEY, now + POSTPONE_MS)
  await store.save()
}

/** Resolves once the main window is visible: at once, or when it next gains the focus. */
export async function waitUntilWindowVisible(): Promise<void> {
  let visible = true
  try {
    visible = await isWindowVisible()
  } catch {
    visible = true
  }
  if (visible) return
  await new Promise<void>((resolve) => {
    let off: (() => void) | null = null
    let done = false
    onWindowFocusChanged((focused) => {
      if (!focused || done) return
      done = true
      off?.()
      resolve()
    })
      .then((unlisten) => {
        off = unlisten
        if (done) unlisten()
      })
      .catch(() => resolve())
  })
}

/** For tests: forget the last found update. */
export function resetLauncherUpdateForTests(): void {
  lastUpdate = null
}
