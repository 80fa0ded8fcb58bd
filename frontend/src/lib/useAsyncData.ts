import { useCallback, useEffect, useState } from 'react'
import { UnreachableError } from './timedFetch'

export interface AsyncData<T> {
  data: T | undefined
  /** True while a load runs and there is no data yet. */
  loading: boolean
  error: string | null
  /** The last failed load got no usable answer from the service (see UnreachableError). */
  unreachable: boolean
  reload(): void
}

export const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e))

/**
 * Runs `loader` at mount, whenever one of `inputs` changes and on `reload`. Each use is its own instance: nothing
 * is shared between them. A run that a newer one (or the unmount) superseded changes nothing; old data stays on
 * screen while the next load runs.
 */
export function useAsyncData<T>(loader: () => Promise<T>, inputs: readonly unknown[], initial?: T): AsyncData<T> {
  const [state, setState] = useState(() => ({ data: initial, loading: initial === undefined, error: null as string | null, unreachable: false }))
  const [counter, setCounter] = useState(0)

  useEffect(() => {
    let superseded = false
    setState((s) => ({ data: s.data, loading: s.data === undefined, error: null, unreachable: false }))
    loader().then(
      (data) => {
        if (!superseded) setState({ data, loading: false, error: null, unreachable: false })
      },
      (e: unknown) => {
        if (!superseded) setState((s) => ({ data: s.data, loading: false, error: errorText(e), unreachable: e instanceof UnreachableError }))
      },
    )
    return () => {
      superseded = true
    }
    // The loader is a new function at every render; only the inputs and reload start a load.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...inputs, counter])

  const reload = useCallback(() => setCounter((n) => n + 1), [])
  return { ...state, reload }
}
