import { useEffect } from 'react'
import {
  SessionGate,
  EffectsStore,
  effectsReduced,
  LauncherUpdateController,
  loadEffects,
  loadParentalLock,
  REDUCED_CLASS,
  startFrameSampler,
  RemoveDataLayer,
  WindowBoundary,
} from '../features/shell'
import { enableDragRegions } from '../platform'

function applyEffectsClass(): boolean {
  const reduced = effectsReduced(EffectsStore.getState())
  document.documentElement.classList.toggle(REDUCED_CLASS, reduced)
  return reduced
}

/**
 * The component mounted into #root: the start gates with the application inside, the update overlay beside, all
 * under the one boundary that keeps a render error from blanking the window.
 */
export function Root() {
  useEffect(() => enableDragRegions(), [])

  useEffect(() => {
    void loadParentalLock()
    let alive = true
    let stopSampler: (() => void) | null = null
    const unsubscribe = EffectsStore.subscribe(() => void applyEffectsClass())
    void loadEffects().then(() => {
      if (!alive) return
      // Sample frame times only when effects are on; reduced effects have nothing left to save.
      if (!applyEffectsClass()) stopSampler = startFrameSampler()
    })
    return () => {
      alive = false
      unsubscribe()
      stopSampler?.()
    }
  }, [])

  return (
    <WindowBoundary>
      <SessionGate />
      <LauncherUpdateController />
      <RemoveDataLayer />
    </WindowBoundary>
  )
}
