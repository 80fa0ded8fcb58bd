import { useEffect, useState, type ReactNode } from 'react'
import { cx } from './cx'
import {
  closeWindow,
  DRAG_REGION_ATTRIBUTE,
  isWindowMaximized,
  minimizeWindow,
  onWindowResized,
  toggleMaximizeWindow,
} from '../platform'

export const dragRegion = { [DRAG_REGION_ATTRIBUTE]: '' }

function useMaximized(): boolean {
  const [maximized, setMaximized] = useState(false)
  useEffect(() => {
    let alive = true
    let off: (() => void) | null = null
    const read = () =>
      isWindowMaximized()
        .then((m) => alive && setMaximized(m))
        .catch(() => {})
    read()
    onWindowResized(() => void read())
      .then((unlisten) => {
        if (!alive) return unlisten()
        off = unlisten
        // A change between the first read and the listener would otherwise go unseen.
        read()
      })
      .catch(() => {})
    return () => {
      alive = false
      off?.()
    }
  }, [])
  return maximized
}

function Glyph({ children }: { children: ReactNode }) {
  return (
    <svg width="10" height="10" viewBox="0 0 10 10" fill="none" stroke="currentColor" strokeWidth="1" aria-hidden="true">
      {children}
    </svg>
  )
}

function ControlButton({ label, onPress, danger, children }: { label: string; onPress: () => void; danger?: boolean; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      tabIndex={-1}
      // Keep the focus where it is: the window buttons are not part of the page's keyboard flow.
      onMouseDown={(e) => e.preventDefault()}
      onClick={onPress}
      className={cx('grid h-8 w-[46px] place-items-center text-text-soft transition-colors hover:text-text', danger ? 'hover:bg-danger hover:text-ink' : 'hover:bg-surface')}
    >
      {children}
    </button>
  )
}

/** Minimize, maximize or restore, and close (which hides the window to the tray). */
export function WindowControls({ className }: { className?: string }) {
  const maximized = useMaximized()
  const ignore = () => {}
  return (
    <div className={cx('flex h-8 shrink-0', className)}>
      <ControlButton label="Minimize" onPress={() => void minimizeWindow().catch(ignore)}>
        <Glyph>
          <path d="M0 5.5h10" />
        </Glyph>
      </ControlButton>
      <ControlButton label={maximized ? 'Restore' : 'Maximize'} onPress={() => void toggleMaximizeWindow().catch(ignore)}>
        <Glyph>
          {maximized ? (
            <>
              <rect x="0.5" y="2.5" width="7" height="7" />
              <path d="M2.5 2.5v-2h7v7h-2" />
            </>
          ) : (
            <rect x="0.5" y="0.5" width="9" height="9" />
          )}
        </Glyph>
      </ControlButton>
      <ControlButton label="Close" danger onPress={() => void closeWindow().catch(ignore)}>
        <Glyph>
          <path d="M0 0l10 10M10 0L0 10" />
        </Glyph>
      </ControlButton>
    </div>
  )
}

/** The title-bar stand-in of the gate screens: a drag strip and the window buttons at the top right. */
export function WindowChrome() {
  return (
    <>
      <div {...dragRegion} data-testid="window-drag-strip" className="fixed top-0 left-0 right-[138px] z-40 h-8" />
      <WindowControls className="glass-dense fixed top-0 right-0 z-40 rounded-bl-lg" />
    </>
  )
}
