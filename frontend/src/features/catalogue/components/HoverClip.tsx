import { useCallback, useEffect, useRef, useState } from 'react'
import type { PictureFields } from '../api/types'
import { HOVER_CLIP_DELAY_MS, hoverClipUrl } from '../pictures'

const REDUCED_MOTION = '(prefers-reduced-motion: reduce)'

function reducedMotion(): boolean {
  try {
    return window.matchMedia(REDUCED_MOTION).matches
  } catch {
    return false
  }
}

export interface HoverClipState {
  /** The clip while it is to be shown. */
  url: string | null
  onPointerEnter(): void
  onPointerLeave(): void
}

/** Shows the tool's clip once the pointer has rested on the card for 400 ms; a quicker pass loads no video. */
export function useHoverClip(tool: PictureFields): HoverClipState {
  const clip = hoverClipUrl(tool)
  const [shown, setShown] = useState(false)
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null)
  const cancel = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current)
    timer.current = null
  }, [])
  useEffect(() => cancel, [cancel])

  const onPointerEnter = useCallback(() => {
    if (!clip || reducedMotion()) return
    cancel()
    timer.current = setTimeout(() => {
      timer.current = null
      setShown(true)
    }, HOVER_CLIP_DELAY_MS)
  }, [clip, cancel])
  const onPointerLeave = useCallback(() => {
    cancel()
    setShown(false)
  }, [cancel])
  return { url: shown ? clip : null, onPointerEnter, onPointerLeave }
}

/** The clip over the whole picture, invisible until it reports that it plays. */
export function HoverClip({ url, className = 'rounded-2xl' }: { url: string | null; className?: string }) {
  const [playing, setPlaying] = useState(false)
  useEffect(() => setPlaying(false), [url])
  if (!url) return null
  return (
    <div aria-hidden="true" className={`pointer-events-none absolute inset-0 overflow-hidden ${className}`}>
      <video
        src={url}
        muted
        loop
        playsInline
        autoPlay
        aria-hidden="true"
        tabIndex={-1}
        onPlaying={() => setPlaying(true)}
        className="size-full scale-[1.05] object-cover transition-opacity duration-300"
        style={{ opacity: playing ? 1 : 0 }}
      />
    </div>
  )
}
