import type { EventPayload } from './events'
import { invoke, listen } from './ipc'

/** The frontend runs in this one window of the launcher. */
export const WINDOW_LABEL = 'main'

const label = { label: WINDOW_LABEL }

export async function minimizeWindow(): Promise<void> {
  await invoke('plugin:window|minimize', label)
}

export async function toggleMaximizeWindow(): Promise<void> {
  await invoke('plugin:window|toggle_maximize', label)
}

/** Asks the window to close; the launcher hides it to the tray and keeps running. */
export async function closeWindow(): Promise<void> {
  await invoke('plugin:window|close', label)
}

export const isWindowMaximized = () => invoke('plugin:window|is_maximized', label)
export const isWindowVisible = () => invoke('plugin:window|is_visible', label)

export function onWindowResized(handler: (size: EventPayload<'window://resized'>) => void): Promise<() => void> {
  return listen('window://resized', handler)
}

export function onWindowFocusChanged(handler: (focused: boolean) => void): Promise<() => void> {
  return listen('window://focus-changed', handler)
}

/** Marks an element as a window drag region (see enableDragRegions). */
export const DRAG_REGION_ATTRIBUTE = 'data-tanvo-drag-region'

function dragRegionTarget(e: MouseEvent): boolean {
  // Only a press on the marked element itself; controls inside it keep their own behaviour.
  return e.target instanceof Element && e.target.hasAttribute(DRAG_REGION_ATTRIBUTE)
}

/**
 * Makes elements carrying DRAG_REGION_ATTRIBUTE move the undecorated window when pressed and toggle maximize on a
 * double click. Returns the function that removes the listeners.
 */
export function enableDragRegions(doc: Document = document): () => void {
  const onDown = (e: MouseEvent) => {
    if (e.button !== 0 || e.detail > 1 || !dragRegionTarget(e)) return
    e.preventDefault()
    invoke('plugin:window|start_dragging', label).catch(() => {})
  }
  const onDouble = (e: MouseEvent) => {
    if (e.button !== 0 || !dragRegionTarget(e)) return
    invoke('plugin:window|internal_toggle_maximize', label).catch(() => {})
  }
  doc.addEventListener('mousedown', onDown)
  doc.addEventListener('dblclick', onDouble)
  return () => {
    doc.removeEventListener('mousedown', onDown)
    doc.removeEventListener('dblclick', onDouble)
  }
}
