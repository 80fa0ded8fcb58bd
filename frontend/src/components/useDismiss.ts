import { useEffect, useRef, type RefObject } from 'react'

/**
 * While `active`, a pointer press outside `element` and the Escape key call `handler` (always the latest one
 * given). The listeners go away when it turns inactive or unmounts.
 */
export function useDismiss(active: boolean, element: RefObject<Element | null>, handler: () => void): void {
  const latest = useRef(handler)
  useEffect(() => {
    latest.current = handler
  })

  useEffect(() => {
    if (!active) return
    const onPointer = (e: Event) => {
      const el = element.current
      if (el && e.target instanceof Node && el.contains(e.target)) return
      latest.current()
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') latest.current()
    }
    document.addEventListener('pointerdown', onPointer)
    document.addEventListener('keydown', onKey)
    return () => {
      document.removeEventListener('pointerdown', onPointer)
      document.removeEventListener('keydown', onKey)
    }
  }, [active, element])
}
