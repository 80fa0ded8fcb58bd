// Whether visual effects (backdrop blur, automatic animations) are reduced: by the user's choice, the system's
// reduced-motion wish, or slow rendering measured in this run.
import { create } from 'zustand'
import { saveSetting, settingsHandle } from '../../../lib/settingsFile'

export const SLOW_FRAME_MS = 40
export const SLOW_FRAME_WINDOW = 60
export const MAX_FRAME_SAMPLES = 300
export const SOFTWARE_RENDERER_PATTERN = /Basic Render Driver|\bWARP\b|SwiftShader|llvmpipe|softpipe|Software Renderer/i
export const REDUCE_EFFECTS_KEY = 'reduceEffects'
export const REDUCED_CLASS = 'effects-reduced'

export interface EffectsState {
  user: boolean | null
  prefers: boolean
  auto: boolean
  ready: boolean
}

interface EffectsActions {
  setUser(value: boolean): Promise<void>
  markSlow(): void
}

const settings = settingsHandle()

export const EffectsStore = create<EffectsState & EffectsActions>()((set) => ({
  user: null,
  prefers: false,
  auto: false,
  ready: false,
  async setUser(value) {
    set({ user: value })
    await saveSetting(settings(), REDUCE_EFFECTS_KEY, value)
  },
  markSlow() {
    console.warn('[effects] rendering is slow, reducing visual effects for this session')
    set({ auto: true })
  },
}))

/** An explicit choice wins; without one, the system wish or measured slowness reduces effects. */
export function effectsReduced(state: Pick<EffectsState, 'user' | 'prefers' | 'auto'>): boolean {
  return state.user ?? (state.prefers || state.auto)
}

export const useEffectsReduced = () => EffectsStore(effectsReduced)

let mediaSubscribed = false

/** Reads the stored choice and the system preference, then marks the store ready. */
export async function loadEffects(): Promise<void> {
  let user: boolean | null = null
  try {
    const value = await (await settings()).get(REDUCE_EFFECTS_KEY)
    if (typeof value === 'boolean') user = value
  } catch (e) {
    console.warn('load reduceEffects:', e)
  }
  let prefers = false
  if (typeof window.matchMedia === 'function') {
    const query = window.matchMedia('(prefers-reduced-motion: reduce)')
    prefers = query.matches
    if (!mediaSubscribed) {
      mediaSubscribed = true
      query.addEventListener('change', (e) => EffectsStore.setState({ prefers: e.matches }))
    }
  }
  EffectsStore.setState({ user, prefers, ready: true })
}

/** Slow when the median of the last 60 frame intervals (the upper middle value) is above 40 ms. */
export function isRenderingSlow(intervals: readonly number[]): boolean {
  if (intervals.length < SLOW_FRAME_WINDOW) return false
  const window = intervals.slice(-SLOW_FRAME_WINDOW).sort((a, b) => a - b)
  return window[SLOW_FRAME_WINDOW / 2]! > SLOW_FRAME_MS
}

/** Samples frame intervals until rendering is judged slow or `maxSamples` were taken; returns the stop function. */
export function startFrameSampler(maxSamples = MAX_FRAME_SAMPLES): () => void {
  const intervals: number[] = []
  let previous: number | null = null
  let request = 0
  const frame = (t: number) => {
    // Remember the stamp while hidden too, so the hidden time never counts as one long frame.
    if (previous !== null && !document.hidden) intervals.push(t - previous)
    previous = t
    if (isRenderingSlow(intervals)) {
      EffectsStore.getState().markSlow()
      return
    }
    if (intervals.length >= maxSamples) return
    request = requestAnimationFrame(frame)
  }
  request = requestAnimationFrame(frame)
  return () => cancelAnimationFrame(request)
}

/** No renderer name (no WebGL) counts as software rendering. */
export function isSoftwareRenderer(name: string | null): boolean {
  return name === null || SOFTWARE_RENDERER_PATTERN.test(name)
}

/** The WebGL renderer's name, or null without WebGL. */
export function readWebglRenderer(): string | null {
  const canvas = document.createElement('canvas')
  const gl = canvas.getContext('webgl')
  if (!gl) return null
  const info = gl.getExtension('WEBGL_debug_renderer_info')
  const name = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER))
  gl.getExtension('WEBGL_lose_context')?.loseContext()
  return name
}

/** Warns when the webview renders without a GPU; it only reports and changes nothing. */
export function checkGpuRendering(read: () => string | null = readWebglRenderer): void {
  let name: string | null
  try {
    name = read()
  } catch (e) {
    console.warn(`[render] reading the WebGL renderer failed: ${e instanceof Error ? e.message : String(e)}`)
    return
  }
  if (isSoftwareRenderer(name)) {
    console.warn(
      `[render] WebView renders without GPU (renderer=${name ?? 'no WebGL'}); scrolling may smear over remote desktop, restart the launcher to fix`,
    )
  }
}
