// The system's reduced-motion wish as the content pieces follow it. The effects store tracks the same media query
// once the app has loaded it; before that (or outside the app) the query is read directly.
import { useSyncExternalStore } from 'react'
import { EffectsStore } from '../shell/stores'

export const REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)'

function query(): MediaQueryList | null {
  return typeof window.matchMedia === 'function' ? window.matchMedia(REDUCED_MOTION_QUERY) : null
}

export function prefersReducedMotion(): boolean {
  const effects = EffectsStore.getState()
  if (effects.ready) return effects.prefers
  return query()?.matches ?? false
}

function subscribe(onChange: () => void): () => void {
  const unsubscribe = EffectsStore.subscribe(onChange)
  const media = query()
  media?.addEventListener('change', onChange)
  return () => {
    unsubscribe()
    media?.removeEventListener('change', onChange)
  }
}

/** Live: re-renders when the wish changes. */
export function useReducedMotion(): boolean {
  return useSyncExternalStore(subscribe, prefersReducedMotion)
}

function saveData(): boolean {
  const connection = (navigator as Navigator & { connection?: { saveData?: boolean } }).connection
  return connection?.saveData === true
}

/** Whether media may move by itself: no reduced-motion wish and no data saving. */
export function useAutoplayAllowed(): boolean {
  return !useReducedMotion() && !saveData()
}
