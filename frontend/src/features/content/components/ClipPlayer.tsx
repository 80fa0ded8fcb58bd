import { useCallback, useEffect, useRef, useState, type RefObject } from 'react'
import { useAutoplayAllowed } from '../reducedMotion'
import '../content.css'

export const CLIP_VISIBLE_THRESHOLD = 0.5

export interface ClipPlayerProps {
  url: string
  poster?: string | null
  hasAudio: boolean
  playback?: 'autoplay' | 'click'
  label: string
  onFirstFrame?: (video: HTMLVideoElement) => void
}

function SpeakerIcon({ muted }: { muted: boolean }) {
  return (
    <svg width={18} height={18} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M4 9h4l5-4v14l-5-4H4z" />
      {muted ? <path d="M17 9l5 6M22 9l-5 6" /> : <path d="M16.5 8.5a5 5 0 0 1 0 7M19 6a8.5 8.5 0 0 1 0 12" />}
    </svg>
  )
}

/** While `active`, plays the video when at least half of it is visible and pauses it otherwise. */
function usePlayWhileVisible(video: RefObject<HTMLVideoElement | null>, active: boolean, play: (byObserver: boolean) => void) {
  useEffect(() => {
    const el = video.current
    if (!active || !el || typeof IntersectionObserver === 'undefined') return
    const observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          if (entry.isIntersecting) play(true)
          else el.pause()
        }
      },
      { threshold: CLIP_VISIBLE_THRESHOLD },
    )
    observer.observe(el)
    return () => observer.disconnect()
  }, [video, active, play])
}

/** A preview clip that plays only while half visible, and by itself only where motion and data use allow it. */
export function ClipPlayer({ url, poster, hasAudio, playback = 'autoplay', label, onFirstFrame }: ClipPlayerProps) {
  const video = useRef<HTMLVideoElement>(null)
  const [muted, setMuted] = useState(true)
  const [startedByUser, setStartedByUser] = useState(false)
  const [autoplayRefused, setAutoplayRefused] = useState(false)
  const autoplayAllowed = useAutoplayAllowed()
  const autoplaying = playback === 'autoplay' && autoplayAllowed
  const active = (autoplaying && !autoplayRefused) || startedByUser

  const play = useCallback((byObserver: boolean) => {
    const el = video.current
    if (!el) return
    // Called synchronously, so that a press still counts as the user's gesture when the webview asks.
    let playing: Promise<void>
    try {
      playing = Promise.resolve(el.play())
    } catch (e) {
      playing = Promise.reject(e)
    }
    playing.catch((e: unknown) => {
      const name = typeof e === 'object' && e !== null && 'name' in e ? String(e.name) : ''
      if (name === 'AbortError') return
      console.warn(`[clip] Abspielen verweigert (${name || 'Error'}): ${el.currentSrc || el.src}`)
      if (byObserver) setAutoplayRefused(true)
      setStartedByUser(false)
    })
  }, [])

  useEffect(() => {
    if (video.current) video.current.muted = muted
  }, [muted])

  usePlayWhileVisible(video, active, play)

  const start = () => {
    const el = video.current
    if (hasAudio) {
      setMuted(false)
      if (el) el.muted = false
    }
    setStartedByUser(true)
    play(false)
  }

  return (
    <div className="relative h-full w-full bg-black">
      <video
        ref={video}
        className="h-full w-full object-contain"
        src={url}
        poster={poster ?? undefined}
        muted={muted}
        loop
        playsInline
        preload={active ? 'auto' : 'none'}
        aria-label={label}
        onLoadedData={(e) => onFirstFrame?.(e.currentTarget)}
      />
      {!active && (
        <button type="button" aria-label="Play clip" className="pb-clip-play absolute inset-0 flex items-center justify-center" onClick={start}>
          <span className="pb-clip-badge" aria-hidden="true" />
        </button>
      )}
      {active && hasAudio && (
        <button
          type="button"
          aria-label={muted ? 'Turn sound on' : 'Turn sound off'}
          className="pb-clip-sound absolute right-3 bottom-3 flex h-9 w-9 items-center justify-center"
          onClick={() => setMuted((m) => !m)}
        >
          <SpeakerIcon muted={muted} />
        </button>
      )}
    </div>
  )
}
