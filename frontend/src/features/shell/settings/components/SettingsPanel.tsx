import { useRef } from 'react'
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
import { openUrl } from '../../../../platform'
import { WEB_ORIGIN } from '../../../../lib/settings'
import { AccountSection, LegalLinks, TwoFactorSetting, LAUNCHER_SECURITY_UPDATES_UNTIL, SECURITY_CONTACT } from '../../../account'
import { useUserProfile } from '../../../catalogue'
import { RESTART_WAITS_TEXT } from '../../api/launcherUpdate'
import { ParentalLockSection } from '../../components/ParentalLockSection'
import { EffectsStore, effectsReduced } from '../../stores/effects'
import { RemoveDataSection } from './RemoveDataSection'
import { useAutostart, useLauncherUpdate, useSettingsFile, type LauncherUpdateState, type SettingsFileState } from './useSettings'

export const SETTINGS_SECTIONS = ['Account', 'Install location', 'Behavior', 'Parental controls', 'Security', 'About', 'Remove all data'] as const

export const INSTALL_LOCATION_FOOTNOTE =
  'Tools you install via the launcher are stored here. Changes apply to new installations only - installed tools stay where they are.'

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

function InstallLocationSection({ file }: { file: SettingsFileState }) {
  return (
    <SettingsSection title="Install location" footnote={INSTALL_LOCATION_FOOTNOTE}>
      <SettingsBlock>
        <div className="flex items-end gap-4">
          <div className="min-w-0 flex-1">
            <TextField
              compact
              aria-label="Install location"
              value={file.installPath}
              placeholder={file.defaultRoot ?? 'Default folder'}
              disabled={!file.loaded}
              onChange={(e) => file.editPath(e.target.value)}
            />
          </div>
          <Button variant="ghost" size="sm" disabled={!file.loaded} onClick={() => void file.browse()}>
            Browse…
          </Button>
        </div>
        {file.installPathError && <ErrorText className="mt-3">{file.installPathError}</ErrorText>}
      </SettingsBlock>
    </SettingsSection>
  )
}

// The switches kept in the settings file, with the state each shows and the setter that saves it.
const FILE_SWITCHES = [
  {
    label: 'Install launcher updates automatically',
    description: 'Security fixes reach you fastest. When off, the launcher only shows that an update is available',
    on: 'autoUpdateLauncher',
    set: 'setAutoUpdateLauncher',
  },
  { label: 'Auto-update tools', description: 'Checks once a day for new versions', on: 'autoUpdateTools', set: 'setAutoUpdateTools' },
  {
    label: 'Send error reports to Tanvo',
    description: 'Error messages help us fix problems and are deleted after 30 days. The log file on this computer stays either way',
    on: 'sendReports',
    set: 'setSendReports',
  },
] as const satisfies ReadonlyArray<{ label: string; description: string; on: keyof SettingsFileState; set: keyof SettingsFileState }>

function BehaviorSection({ file }: { file: SettingsFileState }) {
  const { autostart, toggleAutostart } = useAutostart()
  const effects = EffectsStore()
  return (
    <SettingsSection title="Behavior">
      {/* Linux wording: the autostart entry opens the launcher when the user signs in to the desktop. */}
      <SettingsSwitchRow
        label="Start at login"
        description="Opens the launcher in the background when you sign in"
        checked={autostart === 'on'}
        disabled={autostart === 'unknown'}
        onChange={(on) => void toggleAutostart(on)}
      />
      {FILE_SWITCHES.map(({ label, description, on, set }) => (
        <SettingsSwitchRow key={label} label={label} description={description} checked={file[on]} disabled={!file.loaded} onChange={file[set]} />
      ))}
      <SettingsSwitchRow
        label="Reduce visual effects"
        description={effectsDescription(effects.user, effects.prefers, effects.auto)}
        checked={effectsReduced(effects)}
        onChange={(on) => void EffectsStore.getState().setUser(on)}
      />
    </SettingsSection>
  )
}

function UpdateOffer({ update }: { update: LauncherUpdateState }) {
  const { offer, restartWaits, installing, installError } = update
  if (!offer) return null
  return (
    <SettingsBlock>
      <div className="flex flex-col items-start gap-2">
        <p className="text-sm font-medium">Update available: v{offer.version}</p>
        {offer.notes && <p className="max-h-24 w-full overflow-y-auto text-sm whitespace-pre-line text-text-soft">{offer.notes}</p>}
        {restartWaits ? (
          <p role="status" className="text-sm text-text-soft">
            {RESTART_WAITS_TEXT}
          </p>
        ) : (
          <Button size="sm" disabled={installing} onClick={() => void update.installNow(offer.update)}>
            {installing ? 'Installing…' : 'Install now & restart'}
          </Button>
        )}
        {installError && <ErrorText>{installError}</ErrorText>}
      </div>
    </SettingsBlock>
  )
}

function AboutSection({ autoUpdateLauncher }: { autoUpdateLauncher: boolean }) {
  const update = useLauncherUpdate()
  const { version, offer, checkStatus } = update
  const description =
    checkStatus === 'up-to-date' ? "You're up to date." : autoUpdateLauncher ? 'Updates install automatically' : 'You decide when updates are installed'
  return (
    <SettingsSection title="About" footnote={<LegalLinks />}>
      <SettingsRow
        label={`Tanvo Launcher${version ? ` · v${version}` : ''}`}
        description={description}
        control={
          offer ? undefined : (
            <Button variant="ghost" size="sm" disabled={checkStatus === 'checking'} onClick={() => void update.checkNow()}>
              {checkStatus === 'checking' ? 'Checking…' : 'Check for updates'}
            </Button>
          )
        }
      />
      <UpdateOffer update={update} />
      {checkStatus === 'error' && (
        <SettingsBlock>
          <ErrorText>Update check failed. Please try again.</ErrorText>
        </SettingsBlock>
      )}
    </SettingsSection>
  )
}

/** The settings overlay: its own backdrop, the section navigation and the sections. */
export function SettingsPanel({ onClose }: { onClose: () => void }) {
  const column = useRef<HTMLDivElement>(null)
  const profile = useUserProfile()
  const file = useSettingsFile()

  const scrollTo = (title: string) => {
    const section = column.current?.querySelector(`[data-settings-section="${title}"]`)
    section?.scrollIntoView({ behavior: 'smooth', block: 'start' })
  }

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
            <InstallLocationSection file={file} />
            <BehaviorSection file={file} />
            <ParentalLockSection />
            <SettingsSection title="Security" footnote={<SecurityFootnote />}>
              <TwoFactorSetting />
            </SettingsSection>
            <AboutSection autoUpdateLauncher={file.autoUpdateLauncher} />
            <RemoveDataSection />
          </div>
        </div>
      </div>
    </>
  )
}
