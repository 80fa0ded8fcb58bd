import { Component, type ErrorInfo, type ReactNode } from 'react'
import { Button, WindowChrome } from '../../../components'
import { reportClientError } from '../api/clientLog'

export const PAGE_FAILED_TEXT = 'Something went wrong on this page.'
export const PANEL_FAILED_TEXT = 'Something went wrong in this panel.'
export const WINDOW_FAILED_TEXT = 'Something went wrong in the launcher.'

interface Props {
  /** Names the part in the log line, e.g. "page library". */
  where: string
  fallback: (reset: () => void) => ReactNode
  children: ReactNode
}

/** Keeps a failing page or panel from blanking the window: its part shows a short failure text, the rest stays. */
export class ErrorBoundary extends Component<Props, { failed: boolean }> {
  state = { failed: false }

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true }
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    reportClientError(`[ui] ${this.props.where} failed: ${error.name}: ${error.message}\n${error.stack ?? ''}${info.componentStack ?? ''}`)
  }

  render(): ReactNode {
    return this.state.failed ? this.props.fallback(() => this.setState({ failed: false })) : this.props.children
  }
}

/** The failure text of a page or panel with the ways back it offers. */
export function FailureNote({ text, actions }: { text: string; actions: Array<{ label: string; onClick: () => void; ghost?: boolean }> }) {
  return (
    <div role="alert" className="flex flex-col items-center gap-4 px-6 py-16 text-center">
      <p className="text-sm text-text-soft">{text}</p>
      <div className="flex gap-3">
        {actions.map((a) => (
          <Button key={a.label} size="sm" variant={a.ghost ? 'ghost' : 'primary'} onClick={a.onClick}>
            {a.label}
          </Button>
        ))}
      </div>
    </div>
  )
}

/**
 * The outermost boundary, above everything the page draws (the gates, the header, the store bar, the overlays):
 * a render error that no inner boundary catches leaves the window chrome and "Reload" instead of a blank window.
 */
export function WindowBoundary({ children, reload = () => location.reload() }: { children: ReactNode; reload?: () => void }) {
  return (
    <ErrorBoundary
      where="window"
      fallback={() => (
        <>
          <WindowChrome />
          <div className="flex h-full items-center justify-center">
            <FailureNote text={WINDOW_FAILED_TEXT} actions={[{ label: 'Reload', onClick: reload }]} />
          </div>
        </>
      )}
    >
      {children}
    </ErrorBoundary>
  )
}
