// The settings panel's state: what it reads when it opens and what its controls change. Each hook returns one typed
// object that the panel's sections lay out; answers that come after the panel closed are dropped.
import { useEffect, useRef, useState, type RefObject } from 'react'
import {
  chooseFolder,
  disableAutostart,
  enableAutostart,
  getVersion,
  invoke,
  isAutostartEnabled,
  type LauncherUpdateInfo,
  type StoreFile,
} from '../../../../platform'
import { booleanSetting, openSettings, reportsSetting, SETTINGS_DEFAULTS } from '../../../../lib/settingsFile'
import { setReportsEnabled } from '../../api/clientLog'
import { checkLauncherUpdate, installFailedText, installLauncherUpdate, readUpdatePolicy, type CheckResult } from '../../api/launcherUpdate'

export const RELATIVE_INSTALL_PATH_MESSAGE = 'Enter the full path of a folder, starting with "/". The install location was not changed.'

/** Why an install location text cannot be stored, or null; the empty text stands for the default folder. */
export function installPathProblem(text: string): string | null {
  return text === '' || text.startsWith('/') ? null : RELATIVE_INSTALL_PATH_MESSAGE
}

/** True while the component is mounted. */
function useAlive(): RefObject<boolean> {
  const alive = useRef(true)
  useEffect(() => {
    alive.current = true
    return () => {
      alive.current = false
    }
  }, [])
  return alive
}

// Fills its part as the answer comes, unless the panel has closed since.
const keep = <T>(alive: RefObject<boolean>, p: Promise<T>, take: (v: T) => void, otherwise?: () => void) =>
  void p.then(
    (v) => alive.current && take(v),
    () => alive.current && otherwise?.(),
  )

export interface SettingsFileState {
  /** The settings file has been read: until then the controls it backs are disabled. */
  loaded: boolean
  installPath: string
  installPathError: string | null
  defaultRoot: string | null
  autoUpdateLauncher: boolean
  autoUpdateTools: boolean
  sendReports: boolean
  editPath(text: string): void
  browse(): Promise<void>
  setAutoUpdateLauncher(on: boolean): void
  setAutoUpdateTools(on: boolean): void
  setSendReports(on: boolean): void
}

/** The settings kept in the settings file: the install location and the update and report switches. */
export function useSettingsFile(): SettingsFileState {
  const alive = useAlive()
  const [store, setStore] = useState<StoreFile | null>(null)
  const [installPath, setInstallPath] = useState('')
  const [installPathError, setInstallPathError] = useState<string | null>(null)
  const [defaultRoot, setDefaultRoot] = useState<string | null>(null)
  const [autoUpdateLauncher, showAutoUpdateLauncher] = useState<boolean>(SETTINGS_DEFAULTS.autoUpdateLauncher)
  const [autoUpdateTools, showAutoUpdateTools] = useState<boolean>(SETTINGS_DEFAULTS.autoUpdateTools)
  const [sendReports, showSendReports] = useState<boolean>(SETTINGS_DEFAULTS.sendErrorReports)

  useEffect(() => {
    keep(alive, invoke('default_install_root'), setDefaultRoot)
    // Not caught: a settings file that cannot be opened reaches the client log as an unhandled rejection.
    void openSettings().then(async (s) => {
      const [path, tools, reports] = [await s.get('install_path'), await s.get('autoUpdateTools'), await s.get('sendErrorReports')]
      if (!alive.current) return
      setStore(s)
      setInstallPath(typeof path === 'string' ? path : SETTINGS_DEFAULTS.install_path)
      showAutoUpdateTools(booleanSetting(tools, SETTINGS_DEFAULTS.autoUpdateTools))
      showSendReports(reportsSetting(reports))
    })
    keep(alive, readUpdatePolicy(), (p) => showAutoUpdateLauncher(p.autoUpdate))
  }, [alive])

  const save = async (key: string, value: unknown) => {
    if (!store) return
    try {
      await store.set(key, value)
      await store.save()
    } catch (e) {
      console.warn(`save ${key}:`, e)
    }
  }
  // A switch shows its new value at once and saves it under its key.
  const savedSwitch = (show: (on: boolean) => void, key: string) => (on: boolean) => {
    show(on)
    void save(key, on)
  }

  // A path that is not absolute is kept on screen with the reason and never stored: installs would fail on it.
  const editPath = (text: string) => {
    setInstallPath(text)
    const problem = installPathProblem(text)
    setInstallPathError(problem)
    if (!problem) void save('install_path', text)
  }

  const browse = async () => {
    try {
      const chosen = await chooseFolder({ title: 'Choose install location', ...(installPath ? { defaultPath: installPath } : {}) })
      if (typeof chosen === 'string' && alive.current) editPath(chosen)
    } catch (e) {
      console.warn('folder dialog:', e)
    }
  }

  return {
    loaded: store !== null,
    installPath,
    installPathError,
    defaultRoot,
    autoUpdateLauncher,
    autoUpdateTools,
    sendReports,
    editPath,
    browse,
    setAutoUpdateLauncher: savedSwitch(showAutoUpdateLauncher, 'autoUpdateLauncher'),
    setAutoUpdateTools: savedSwitch(showAutoUpdateTools, 'autoUpdateTools'),
    setSendReports: savedSwitch((on) => {
      showSendReports(on)
      setReportsEnabled(on)
    }, 'sendErrorReports'),
  }
}

export type Autostart = 'on' | 'off' | 'unknown'

/** The desktop's autostart entry: 'unknown' while it is read or when reading failed. */
export function useAutostart(): { autostart: Autostart; toggleAutostart(on: boolean): Promise<void> } {
  const alive = useAlive()
  const [autostart, setAutostart] = useState<Autostart>('unknown')
  useEffect(() => {
    keep(alive, isAutostartEnabled(), (on) => setAutostart(on ? 'on' : 'off'), () => setAutostart('unknown'))
  }, [alive])
  const toggleAutostart = async (on: boolean) => {
    try {
      await (on ? enableAutostart() : disableAutostart())
      if (alive.current) setAutostart(on ? 'on' : 'off')
    } catch (e) {
      console.warn('autostart toggle:', e)
    }
  }
  return { autostart, toggleAutostart }
}

export type CheckStatus = 'idle' | 'checking' | 'up-to-date' | 'error'

export interface LauncherUpdateState {
  version: string | null
  /** The release the last check found, or null. */
  offer: Extract<CheckResult, { available: true }> | null
  checkStatus: CheckStatus
  installing: boolean
  installError: string | null
  restartWaits: boolean
  checkNow(): Promise<void>
  installNow(offered: LauncherUpdateInfo): Promise<void>
}

/** The launcher's version, the update the last check found and its install. */
export function useLauncherUpdate(): LauncherUpdateState {
  const alive = useAlive()
  const [version, setVersion] = useState<string | null>(null)
  const [lastCheck, setLastCheck] = useState<CheckResult | null>(null)
  const [checkStatus, setCheckStatus] = useState<CheckStatus>('idle')
  const [installing, setInstalling] = useState(false)
  const [installError, setInstallError] = useState<string | null>(null)
  const [restartWaits, setRestartWaits] = useState(false)

  useEffect(() => {
    keep(alive, getVersion(), setVersion)
    // An automatic check only keeps its result: a failure or "nothing new" shows nothing.
    keep(alive, checkLauncherUpdate(), setLastCheck)
  }, [alive])

  const checkNow = async () => {
    setCheckStatus('checking')
    const result = await checkLauncherUpdate()
    if (!alive.current) return
    setLastCheck(result)
    setCheckStatus(result.available ? 'idle' : result.error ? 'error' : 'up-to-date')
  }

  // Installs the release this panel shows, whatever a later check elsewhere found.
  const installNow = async (offered: LauncherUpdateInfo) => {
    setInstalling(true)
    setInstallError(null)
    try {
      await installLauncherUpdate(offered, () => alive.current && setRestartWaits(true))
    } catch (e) {
      console.warn('update install:', e)
      if (!alive.current) return
      setInstalling(false)
      setInstallError(installFailedText(e))
    }
  }

  const offer = lastCheck?.available ? lastCheck : null
  return { version, offer, checkStatus, installing, installError, restartWaits, checkNow, installNow }
}
