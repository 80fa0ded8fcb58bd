import { useEffect } from 'react'
import {
  BACKDROP_SURFACE,
  Button,
  ConfirmBar,
  ErrorText,
  RAISED_SURFACE,
  SettingsBlock,
  SettingsRow,
  SettingsSection,
  cx,
} from '../../../../components'
import { exitApp } from '../../../../platform'
import { RemoveDataStore, runRemoveAllData, type RemoveDataState } from '../stores/removeData'

export const REMOVE_DATA_DESCRIPTION =
  'This signs this computer out of your account and removes your sign-in, settings, logs and all apps installed with the launcher from this computer. The launcher closes afterwards. Your purchases stay in your Tanvo account.'

const closeLauncher = () => void exitApp(0).catch(() => {})

/** "Removing data..." or the paths that stayed, with "Close launcher". */
function Outcome({ state }: { state: RemoveDataState }) {
  if (state === 'running') return <p className="text-sm text-text-soft">Removing data...</p>
  if (typeof state !== 'object') return null
  return (
    <div className="flex flex-col items-start gap-2">
      <ErrorText>Some files could not be removed. Close the launcher and delete them by hand:</ErrorText>
      <ul aria-label="Files that could not be removed" className="max-h-40 w-full overflow-y-auto font-mono text-xs break-all text-text-soft">
        {state.failed.map((line, i) => (
          <li key={i}>{line}</li>
        ))}
      </ul>
      <Button variant="ghost" size="sm" onClick={closeLauncher}>
        Close launcher
      </Button>
    </div>
  )
}

export function RemoveDataSection() {
  const state = RemoveDataStore((s) => s.state)
  useEffect(() => {
    RemoveDataStore.setState((s) => ({ shown: s.shown + 1 }))
    return () => RemoveDataStore.setState((s) => ({ shown: s.shown - 1 }))
  }, [])
  const setState = RemoveDataStore.getState().setState
  return (
    <SettingsSection title="Remove all data">
      <SettingsRow
        label="Remove launcher data from this computer"
        description={REMOVE_DATA_DESCRIPTION}
        control={
          state === 'idle' ? (
            <Button variant="ghost" size="sm" danger onClick={() => setState('confirm')}>
              Remove all data
            </Button>
          ) : undefined
        }
      />
      {state === 'confirm' && (
        <SettingsBlock>
          <ConfirmBar
            message="Remove all data and apps from this computer?"
            confirmLabel="Remove all data"
            onConfirm={() => void runRemoveAllData()}
            onCancel={() => setState('idle')}
          />
        </SettingsBlock>
      )}
      {(state === 'running' || typeof state === 'object') && (
        <SettingsBlock>
          <Outcome state={state} />
        </SettingsBlock>
      )}
    </SettingsSection>
  )
}

/** Beside the start gates: shows a running or incomplete removal once the settings panel has gone with the session. */
export function RemoveDataLayer() {
  const state = RemoveDataStore((s) => s.state)
  const shown = RemoveDataStore((s) => s.shown)
  if (shown > 0 || (state !== 'running' && typeof state !== 'object')) return null
  return (
    <div className={cx(BACKDROP_SURFACE, 'fixed inset-0 z-[60] grid place-items-center')}>
      <div role="alertdialog" aria-label="Remove all data" className={cx(RAISED_SURFACE, 'flex w-[440px] max-w-[calc(100vw-2.5rem)] flex-col gap-3 rounded-2xl border border-border p-6')}>
        <h2 className="text-sm font-semibold">Remove launcher data from this computer</h2>
        <Outcome state={state} />
      </div>
    </div>
  )
}
