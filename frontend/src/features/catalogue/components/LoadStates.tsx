// What a page shows before its catalogue answer is there, and when none came: never the empty state, which
// would claim that there are no tools.
import { Button } from '../../../components'

export const LOADING_TEXT = 'Loading…'
export const UNREACHABLE_TITLE = "Can't reach Tanvo right now"
export const UNREACHABLE_HINT = 'Check your internet connection, then try again.'

/** A quiet placeholder of the page's shape while it loads; announced as loading. */
export function LoadingState({ label = LOADING_TEXT, rows = 2, hero = true }: { label?: string; rows?: number; hero?: boolean }) {
  return (
    <div role="status" aria-live="polite" aria-busy="true" className="flex flex-col gap-5">
      <span className="sr-only">{label}</span>
      {hero && <div aria-hidden="true" className="h-[340px] animate-pulse rounded-2xl bg-surface" />}
      {Array.from({ length: rows }, (_, i) => (
        <div key={i} aria-hidden="true" className="grid gap-3.5" style={{ gridTemplateColumns: 'repeat(auto-fill, minmax(200px, 1fr))' }}>
          {Array.from({ length: 4 }, (_, j) => (
            <div key={j} className="aspect-video animate-pulse rounded-xl bg-surface" />
          ))}
        </div>
      ))}
    </div>
  )
}

/** A load that got no answer: says so and offers to load again. */
export function LoadFailure({ onRetry }: { onRetry: () => void }) {
  return (
    <div role="alert" className="flex flex-1 flex-col items-center justify-center px-6 py-16 text-center">
      <p className="font-caveat text-[30px] text-primary">{UNREACHABLE_TITLE}</p>
      <p className="mt-2 max-w-[448px] text-sm text-text-soft">{UNREACHABLE_HINT}</p>
      <div className="mt-4">
        <Button variant="ghost" onClick={onRetry}>
          Try again
        </Button>
      </div>
    </div>
  )
}
