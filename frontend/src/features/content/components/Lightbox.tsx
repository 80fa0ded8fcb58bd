import { useEffect, useRef } from 'react'
import { createPortal } from 'react-dom'
import '../content.css'

export const SWIPE_THRESHOLD = 50

export interface LightboxProps {
  images: readonly string[]
  index: number
  onChange(index: number): void
  onClose(): void
}

/** (index ± 1) modulo the count, never negative. */
export function wrapIndex(index: number, count: number): number {
  return ((index % count) + count) % count
}

/** The step a swipe asks for: +1 (next), -1 (previous) or 0 (too short, or more vertical than horizontal). */
export function swipeStep(dx: number, dy: number): -1 | 0 | 1 {
  if (Math.abs(dx) < SWIPE_THRESHOLD || Math.abs(dx) <= Math.abs(dy)) return 0
  return dx < 0 ? 1 : -1
}

/** A button over the image; its press does not reach the backdrop, which would close the viewer. */
function ViewerButton({ label, className, onPress, children }: { label: string; className: string; onPress: () => void; children: string }) {
  return (
    <button
      type="button"
      aria-label={label}
      className={`pb-lb-btn absolute ${className}`}
      onClick={(e) => {
        e.stopPropagation()
        onPress()
      }}
    >
      {children}
    </button>
  )
}

export function Lightbox({ images, index, onChange, onClose }: LightboxProps) {
  const count = images.length
  const current = wrapIndex(index, Math.max(count, 1))
  const touch = useRef<{ x: number; y: number } | null>(null)
  // The handlers read the latest props without re-subscribing the window listener on every change.
  const latest = useRef({ current, count, onChange, onClose })
  latest.current = { current, count, onChange, onClose }

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const { current, count, onChange, onClose } = latest.current
      if (e.key === 'Escape') onClose()
      else if (e.key === 'ArrowLeft') onChange(wrapIndex(current - 1, count))
      else if (e.key === 'ArrowRight') onChange(wrapIndex(current + 1, count))
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [])

  if (count === 0) return null
  const step = (by: number) => onChange(wrapIndex(current + by, count))

  return createPortal(
    <div
      role="dialog"
      aria-modal="true"
      aria-label="Image viewer"
      className="fixed inset-0 z-[90] flex items-center justify-center bg-black/90 p-4"
      onClick={onClose}
      onTouchStart={(e) => {
        const t = e.touches[0]
        touch.current = t ? { x: t.clientX, y: t.clientY } : null
      }}
      onTouchEnd={(e) => {
        const start = touch.current
        const t = e.changedTouches[0]
        touch.current = null
        if (!start || !t) return
        const by = swipeStep(t.clientX - start.x, t.clientY - start.y)
        if (by !== 0) step(by)
      }}
    >
      <img
        src={images[current]}
        alt={`Image ${current + 1}`}
        className="max-h-[90dvh] max-w-full object-contain"
        onClick={(e) => e.stopPropagation()}
      />
      {count > 1 && (
        <>
          <ViewerButton label="Previous image" className="top-1/2 left-4 h-10 w-10 -translate-y-1/2" onPress={() => step(-1)}>
            ‹
          </ViewerButton>
          <ViewerButton label="Next image" className="top-1/2 right-4 h-10 w-10 -translate-y-1/2" onPress={() => step(1)}>
            ›
          </ViewerButton>
          <div className="pb-lb-count absolute bottom-4 left-1/2 -translate-x-1/2 text-xs text-white">
            {current + 1} / {count}
          </div>
        </>
      )}
      <ViewerButton label="Close" className="top-4 right-4 h-9 w-9" onPress={onClose}>
        ×
      </ViewerButton>
    </div>,
    document.body,
  )
}
