// Hooks whose data comes from another process (the devstack) over the network. waitFor polls against a wall-clock
// deadline of its own (1 s): on a loaded machine the test process and the devstack share the CPU with everything
// else, and a few round trips can outlast it although nothing is wrong. These waits end on the hook's own renders
// and have no deadline of their own: late data is only slow, missing data fails at the test's own time limit.
import { getConfig, renderHook } from '@testing-library/react'
import { useEffect } from 'react'

export interface WatchedHook<T> {
  result: { readonly current: T }
  /** The hook's value once a committed render passes `ready` (at once when the current one does). */
  until(ready: (value: T) => boolean): Promise<T>
  rerender(): void
  unmount(): void
}

/** Renders `hook` as renderHook does, with `until` to wait for one of its renders. */
export function watchHook<T>(hook: () => T): WatchedHook<T> {
  const waiters = new Set<{ ready: (value: T) => boolean; resolve: (value: T) => void }>()
  const rendered = renderHook(() => {
    const value = hook()
    // After every commit: the value a waiter sees is the one on screen.
    useEffect(() => {
      for (const w of waiters) {
        if (w.ready(value)) {
          waiters.delete(w)
          w.resolve(value)
        }
      }
    })
    return value
  })
  return {
    result: rendered.result,
    async until(ready) {
      if (ready(rendered.result.current)) return rendered.result.current
      const next = new Promise<T>((resolve) => waiters.add({ ready, resolve }))
      // The wrapper waitFor uses: the hook's updates run outside act while the test waits for them.
      return getConfig().asyncWrapper(() => next) as Promise<T>
    },
    rerender: () => rendered.rerender(),
    unmount: () => rendered.unmount(),
  }
}
