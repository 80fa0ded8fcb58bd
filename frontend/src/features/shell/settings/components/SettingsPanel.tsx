import { useEffect, useRef, useState } from 'react'
import {
  Button,
  ErrorText,
  RAISED_SURFACE,
  SettingsBlock,
  SettingsRow,
  SettingsSection,
  SettingsSwitchRow,
  TextField,
  cx,
} from '../../../../components'
import {
  chooseFolder,
  disableAutostart,
  enableAutostart,
  getVersion,
  invoke,
  isAutostartEnabled,
  openUrl,
  type LauncherUpdateInfo,
  type Store,
} from '../../../../platform'
import { WEB_ORIGIN } from '../../../../lib/settings'
import { booleanSetting, openSettings, reportsSetting, SETTINGS_DEFAULTS } from '../../../../lib/settingsFile'
import { AccountSection, LegalLinks, TwoFactorSetting, LAUNCHER_SECURITY_UPDATES_UNTIL, SECURITY_CONTACT } from '../../../account'
import { useUserProfile } from '../../../catalogue'
import { setReportsEnabled } from '../../api/clientLog'
import { checkLauncherUpdate, installFailedText, installLauncherUpdate, readUpdatePolicy, RESTART_WAITS_TEXT, type CheckResult } from '../../api/launcherUpdate'
import { ParentalLockSection } from '../../components/ParentalLockSection'
import { EffectsStore, effectsReduced } from '../../stores/effects'
import { RemoveDataSection } from './RemoveDataSection'

export const SETTINGS_SECTIONS = ['Account', 'Install location', 'Behavior', 'Parental controls', 'Security', 'About', 'Remove all data'] as const

export const INSTALL_LOCATION_FOOTNOTE =
  'Tools you install via the launcher are stored here. Changes apply to new installations only - installed tools stay where they are.'

type CheckStatus = 'idle' | 'checking' | 'up-to-date' | 'error'
type Autostart = 'on' | 'off' | 'unknown'

const open = (url: string) => void openUrl(url).catch(() => {})

function LinkButton({ onClick, children }: { onClick: () => void; children: string }) {
  return (
    <button type="button" onClick={onClick} className="underline hover:text-text">
      {children}
    </button>
  )
}

function SecurityFootnote() {
  return (
    <>
      Security updates for the Tanvo Launcher until at least {LAUNCHER_SECURITY_UPDATES_UNTIL}. Found a vulnerability? Write to{' '}
      <LinkButton onClick={() => open(`mailto:${SECURITY_CONTACT}`)}>{SECURITY_CONTACT}</LinkButton> (
      <LinkButton onClick={() => open(`${WEB_ORIGIN}/security`)}>reporting policy</LinkButton>).{' '}
      <LinkButton onClick={() => open(`${WEB_ORIGIN}/download/security-information`)}>Product and security information</LinkButton>
    </>
  )
}

function effectsDescription(user: boolean | null, prefers: boolean, auto: boolean): string {
  if (user === null && prefers) return 'On because your system prefers reduced motion'
  if (user === null && auto) return 'On because rendering was slow on this device'
  return 'Turns off motion and the glass blur'
}

export const RELATIVE_INSTALL_PATH_MESSAGE = 'Enter the full path of a folder, starting with "/". The install location was not changed.'

/** Why an install location text cannot be stored, or null; the empty text stands for the default folder. */
export function installPathProblem(text: string): string | null {
  return text === '' || text.startsWith('/') ? null : RELATIVE_INSTALL_PATH_MESSAGE
}

/** The settings overlay: its own backdrop, the section navigation and the sections. */
export function SettingsPanel({ onClose }: { onClose: () => void }) {
  const [store, setStore] = useState<Store | null>(null)
  const [installPath, setInstallPath] = useState('')
  const [installPathError, setInstallPathError] = useState<string | null>(null)
  const [defaultRoot, setDefaultRoot] = useState<string | null>(null)
  const [loaded, setLoaded] = useState(false)
  const [autostart, setAutostart] = useState<Autostart>('unknown')
  const [autoUpdateLauncher, setAutoUpdateLauncher] = useState<boolean>(SETTINGS_DEFAULTS.autoUpdateLauncher)
  const [autoUpdateTools, setAutoUpdateTools] = useState<boolean>(SETTINGS_DEFAULTS.autoUpdateTools)
  const [sendReports, setSendReports] = useState<boolean>(SETTINGS_DEFAULTS.sendErrorReports)
  const [version, setVersion] = useState<string | null>(null)
  const [lastCheck, setLastCheck] = useState<CheckResult | null>(null)
  const [checkStatus, setCheckStatus] = useState<CheckStatus>('idle')
  const [installing, setInstalling] = useState(false)
  const [installError, setInstallError] = useState<string | null>(null)
  const [restartWaits, setRestartWaits] = useState(false)
  const alive = useRef(true)
  const column = useRef<HTMLDivElement>(null)
  const profile = useUserProfile()
  const effects = EffectsStore()

  useEffect(() => {
    alive.current = true
    // Each answer fills its part as it comes; answers after closing are dropped.
    const keep = <T,>(p: Promise<T>, take: (v: T) => void, otherwise?: () => void) =>
      p.then(
        (v) => alive.current && take(v),
        () => alive.current && otherwise?.(),
      )
    void keep(getVersion(), setVersion)
    void keep(invoke('default_install_root'), setDefaultRoot)
    // Not caught: a settings file that cannot be opened reaches the client log as an unhandled rejection.
    void openSettings().then(async (s) => {
      const [path, tools, reports] = [await s.get('install_path'), await s.get('autoUpdateTools'), await s.get('sendErrorReports')]
      if (!alive.current) return
      setStore(s)
      setInstallPath(typeof path === 'string' ? path : SETTINGS_DEFAULTS.install_path)
      setAutoUpdateTools(booleanSetting(tools, SETTINGS_DEFAULTS.autoUpdateTools))
      setSendReports(reportsSetting(reports))
      setLoaded(true)
    })
    void keep(isAutostartEnabled(), (on) => setAutostart(on ? 'on' : 'off'), () => setAutostart('unknown'))
    // An automatic check only keeps its result: a failure or "nothing new" shows nothing.
    void keep(checkLauncherUpdate(), setLastCheck)
    void keep(readUpdatePolicy(), (p) => setAutoUpdateLauncher(p.autoUpdate))
    return () => {
      alive.current = false
    }
  }, [])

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

  const toggleAutostart = async (on: boolean) => {
    try {
      await (on ? enableAutostart() : disableAutostart())
      if (alive.current) setAutostart(on ? 'on' : 'off')
    } catch (e) {
      console.warn('autostart toggle:', e)
    }
  }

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

  const scrollTo = (title: string) => {
    const section = column.current?.querySelector(`[data-settings-section="${title}"]`)
    section?.scrollIntoView({ behavior: 'smooth', block: 'start' })
  }

  const offer = lastCheck?.available ? lastCheck : null
  const aboutDescription =
    checkStatus === 'up-to-date' ? "You're up to date." : autoUpdateLauncher ? 'Updates install automatically' : 'You decide when updates are installed'

  return (
    <>
      <div aria-hidden="true" onClick={onClose} className="surface-backdrop fixed inset-0 z-40" data-testid="panel-backdrop" />
      <div
        role="dialog"
        aria-label="Settings"
        className={cx(
          RAISED_SURFACE,
          'fixed top-1/2 left-1/2 z-50 flex h-[560px] max-h-[calc(100vh-5rem)] w-[780px] max-w-[calc(100vw-2.5rem)] -translate-x-1/2 -translate-y-1/2 overflow-hidden rounded-2xl border border-border',
        )}
      >
        <div className="flex w-[200px] shrink-0 flex-col gap-4 border-r border-border p-5">
          <h2 className="text-lg font-semibold">Settings</h2>
          <nav aria-label="Settings sections" className="flex flex-col items-start gap-1">
            {SETTINGS_SECTIONS.map((title) => (
              <button key={title} type="button" onClick={() => scrollTo(title)} className="rounded px-1 py-1 text-left text-sm text-text-soft hover:text-text">
                {title}
              </button>
            ))}
          </nav>
        </div>
        <div ref={column} className="tanvo-scroll relative flex-1 overflow-y-auto p-6">
          <button
            type="button"
            aria-label="Close"
            onClick={onClose}
            className="absolute top-3 right-3 grid size-8 place-items-center rounded-full text-text-soft hover:bg-surface hover:text-text"
          >
            ×
          </button>
          <div className="flex flex-col gap-8 pt-6">
            <AccountSection username={profile.data?.username ?? null} />

            <SettingsSection title="Install location" footnote={INSTALL_LOCATION_FOOTNOTE}>
              <SettingsBlock>
                <div className="flex items-end gap-4">
                  <div className="min-w-0 flex-1">
                    <TextField
                      compact
                      aria-label="Install location"
                      value={installPath}
                      placeholder={defaultRoot ?? 'Default folder'}
                      disabled={!loaded}
                      onChange={(e) => editPath(e.target.value)}
                    />
                  </div>
                  <Button variant="ghost" size="sm" disabled={!loaded} onClick={() => void browse()}>
                    Browse…
                  </Button>
                </div>
                {installPathError && <ErrorText className="mt-3">{installPathError}</ErrorText>}
              </SettingsBlock>
            </SettingsSection>

            <SettingsSection title="Behavior">
              {/* Linux wording: the autostart entry opens the launcher when the user signs in to the desktop. */}
              <SettingsSwitchRow
                label="Start at login"
                description="Opens the launcher in the background when you sign in"
                checked={autostart === 'on'}
                disabled={autostart === 'unknown'}
                onChange={(on) => void toggleAutostart(on)}
              />
              <SettingsSwitchRow
                label="Install launcher updates automatically"
                description="Security fixes reach you fastest. When off, the launcher only shows that an update is available"
                checked={autoUpdateLauncher}
                disabled={!loaded}
                onChange={savedSwitch(setAutoUpdateLauncher, 'autoUpdateLauncher')}
              />
              <SettingsSwitchRow
                label="Auto-update tools"
                description="Checks once a day for new versions"
                checked={autoUpdateTools}
                disabled={!loaded}
                onChange={savedSwitch(setAutoUpdateTools, 'autoUpdateTools')}
              />
              <SettingsSwitchRow
                label="Send error reports to Tanvo"
                description="Error messages help us fix problems and are deleted after 30 days. The log file on this computer stays either way"
                checked={sendReports}
                disabled={!loaded}
                onChange={savedSwitch((on) => {
                  setSendReports(on)
                  setReportsEnabled(on)
                }, 'sendErrorReports')}
              />
              <SettingsSwitchRow
                label="Reduce visual effects"
                description={effectsDescription(effects.user, effects.prefers, effects.auto)}
                checked={effectsReduced(effects)}
                onChange={(on) => void EffectsStore.getState().setUser(on)}
              />
            </SettingsSection>

            <ParentalLockSection />

            <SettingsSection title="Security" footnote={<SecurityFootnote />}>
              <TwoFactorSetting />
            </SettingsSection>

            <SettingsSection title="About" footnote={<LegalLinks />}>
              <SettingsRow
                label={`Tanvo Launcher${version ? ` · v${version}` : ''}`}
                description={aboutDescription}
                control={
                  offer ? undefined : (
                    <Button variant="ghost" size="sm" disabled={checkStatus === 'checking'} onClick={() => void checkNow()}>
                      {checkStatus === 'checking' ? 'Checking…' : 'Check for updates'}
                    </Button>
                  )
                }
              />
              {offer && (
                <SettingsBlock>
                  <div className="flex flex-col items-start gap-2">
                    <p className="text-sm font-medium">Update available: v{offer.version}</p>
                    {offer.notes && <p className="max-h-24 w-full overflow-y-auto text-sm whitespace-pre-line text-text-soft">{offer.notes}</p>}
                    {restartWaits ? (
                      <p role="status" className="text-sm text-text-soft">
                        {RESTART_WAITS_TEXT}
                      </p>
                    ) : (
                      <Button size="sm" disabled={installing} onClick={() => void installNow(offer.update)}>
                        {installing ? 'Installing…' : 'Install now & restart'}
                      </Button>
                    )}
                    {installError && <ErrorText>{installError}</ErrorText>}
                  </div>
                </SettingsBlock>
              )}
              {checkStatus === 'error' && (
                <SettingsBlock>
                  <ErrorText>Update check failed. Please try again.</ErrorText>
                </SettingsBlock>
              )}
            </SettingsSection>

            <RemoveDataSection />
          </div>
        </div>
      </div>
    </>
  )
}
