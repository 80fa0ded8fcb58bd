import { useEffect, type ReactNode } from 'react'
import { RAISED_SURFACE, cx } from '../../../components'
import { PanelStore, useOpenPanel } from '../stores/navigation'
import { ErrorBoundary, FailureNote, PANEL_FAILED_TEXT } from './ErrorBoundary'
import { SearchPanel, type SearchPanelProps } from './SearchPanel'
import { SettingsPanel } from '../settings/components/SettingsPanel'

export interface PanelHostProps {
  search?: SearchPanelProps
  /** The panels the feature areas provide (a frame without one stays empty). Settings given here replace the panel's sections. */
  settings?: ReactNode
  cart?: ReactNode
  downloads?: ReactNode
}

const close = () => PanelStore.getState().close()

function Backdrop({ full, tinted }: { full: boolean; tinted: boolean }) {
  return (
    <div
      data-testid="panel-backdrop"
      aria-hidden="true"
      onClick={close}
      className={cx('fixed inset-x-0 bottom-0 z-40', full ? 'top-0' : 'top-14')}
      style={{ background: tinted ? 'rgba(5,10,20,0.55)' : 'transparent' }}
    />
  )
}

/** The settings panel's frame: its own dimmed backdrop and the centred panel. */
export function SettingsFrame({ children }: { children?: ReactNode }) {
  return (
    <>
      <div aria-hidden="true" onClick={close} className="surface-backdrop fixed inset-0 z-40" data-testid="panel-backdrop" />
      <div
        role="dialog"
        aria-label="Settings"
        className={cx(RAISED_SURFACE, 'fixed top-1/2 left-1/2 z-50 flex h-[560px] max-h-[calc(100vh-5rem)] w-[780px] max-w-[calc(100vw-2.5rem)] -translate-x-1/2 -translate-y-1/2 overflow-hidden rounded-2xl border border-border')}
      >
        <div className="flex w-[200px] shrink-0 flex-col gap-4 border-r border-border p-5">
          <h2 className="text-lg font-semibold">Settings</h2>
        </div>
        <div className="tanvo-scroll relative flex-1 overflow-y-auto p-6">
          <button type="button" aria-label="Close" onClick={close} className="absolute top-3 right-3 grid size-8 place-items-center rounded-full text-text-soft hover:bg-surface hover:text-text">
            ×
          </button>
          <div className="flex flex-col gap-8 pt-6">{children}</div>
        </div>
      </div>
    </>
  )
}

const panelFailure = () => <FailureNote text={PANEL_FAILED_TEXT} actions={[{ label: 'Close', onClick: close }]} />

/** One panel's content inside its boundary: a failing panel shows its failure text, the window stays usable. */
function Guarded({ id, children, fallback = panelFailure }: { id: string; children: ReactNode; fallback?: () => ReactNode }) {
  return (
    <ErrorBoundary key={id} where={`panel ${id}`} fallback={fallback}>
      {children}
    </ErrorBoundary>
  )
}

export function PanelHost({ search, settings, cart, downloads }: PanelHostProps) {
  const open = useOpenPanel()
  useEffect(() => {
    if (!open) return
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close()
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [open])

  switch (open) {
    case 'settings':
      return settings !== undefined ? (
        <SettingsFrame>
          <Guarded id="settings">{settings}</Guarded>
        </SettingsFrame>
      ) : (
        <Guarded id="settings" fallback={() => <SettingsFrame>{panelFailure()}</SettingsFrame>}>
          <SettingsPanel onClose={close} />
        </Guarded>
      )
    case 'search':
      return (
        <>
          <Backdrop full tinted />
          <Guarded
            id="search"
            fallback={() => (
              <div role="dialog" aria-label="Search" className={cx(RAISED_SURFACE, 'fixed top-[84px] left-1/2 z-50 w-[600px] max-w-[calc(100vw-40px)] -translate-x-1/2 rounded-xl border border-border')}>
                {panelFailure()}
              </div>
            )}
          >
            <SearchPanel {...search} />
          </Guarded>
        </>
      )
    case 'cart':
      return (
        <>
          <Backdrop full={false} tinted />
          <aside aria-label="Cart" className={cx(RAISED_SURFACE, 'tanvo-scroll fixed top-14 right-0 bottom-0 z-50 w-[410px] max-w-full overflow-y-auto border-l border-border')}>
            <Guarded id="cart">{cart}</Guarded>
          </aside>
        </>
      )
    case 'downloads':
      return (
        <>
          <Backdrop full={false} tinted={false} />
          <div role="dialog" aria-label="Downloads" className={cx(RAISED_SURFACE, 'tanvo-scroll fixed top-[60px] right-[150px] z-50 max-h-[70vh] w-[380px] overflow-y-auto rounded-xl border border-border')}>
            <Guarded id="downloads">{downloads}</Guarded>
          </div>
        </>
      )
    default:
      return null
  }
}
