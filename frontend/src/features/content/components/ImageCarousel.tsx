import { useEffect, useState } from 'react'
import useEmblaCarousel from 'embla-carousel-react'
import { cx } from '../../../components'
import type { Framing } from '../pageBlocks'
import { useReducedMotion } from '../reducedMotion'
import { FramedImage } from './FramedImage'

export const AUTOPLAY_PEEK_MS = 4200
export const AUTOPLAY_SLIDES_MS = 3800

export interface ImageCarouselProps {
  images: readonly string[]
  framing: Framing
  peek: boolean
  onOpen(index: number): void
  autoplay?: boolean
}

export function ImageCarousel({ images, framing, peek, onOpen, autoplay = true }: ImageCarouselProps) {
  const many = images.length > 1
  const [viewportRef, api] = useEmblaCarousel({ loop: many, align: peek ? 'center' : 'start' })
  const [selected, setSelected] = useState(0)
  const [snaps, setSnaps] = useState<number[]>([])
  const [hovered, setHovered] = useState(false)
  const reducedMotion = useReducedMotion()

  useEffect(() => {
    if (!api) return
    const read = () => {
      setSelected(api.selectedScrollSnap())
      setSnaps(api.scrollSnapList())
    }
    read()
    api.on('select', read)
    api.on('reInit', read)
    return () => {
      api.off('select', read)
      api.off('reInit', read)
    }
  }, [api])

  // Our own timer rather than a plugin: it must stop on hover and restart from zero when the pointer leaves.
  const running = api !== undefined && !reducedMotion && images.length >= 2 && autoplay && !hovered
  useEffect(() => {
    if (!running || !api) return
    const timer = window.setInterval(() => api.scrollNext(), peek ? AUTOPLAY_PEEK_MS : AUTOPLAY_SLIDES_MS)
    return () => window.clearInterval(timer)
  }, [running, api, peek])

  return (
    <div
      className={cx('pb-carousel', peek && 'is-peek')}
      onPointerEnter={() => setHovered(true)}
      onPointerLeave={() => setHovered(false)}
    >
      <div className={cx('pb-embla', peek && 'is-peek')} ref={viewportRef}>
        <div className="pb-embla-track">
          {images.map((url, i) => (
            <div key={`${i}:${url}`} className={cx('pb-slide', peek && i === selected && 'is-center')}>
              <FramedImage url={url} alt={`Slide ${i + 1}`} framing={framing} onOpen={() => onOpen(i)} />
            </div>
          ))}
        </div>
      </div>
      {many && (
        <>
          <button type="button" aria-label="Previous" className="pb-nav prev" onClick={() => api?.scrollPrev()}>
            ‹
          </button>
          <button type="button" aria-label="Next" className="pb-nav next" onClick={() => api?.scrollNext()}>
            ›
          </button>
          <div className="pb-dots">
            {snaps.map((_, i) => (
              <button
                key={i}
                type="button"
                aria-label={`Slide ${i + 1}`}
                aria-current={i === selected ? 'true' : undefined}
                className={cx('pb-dot', i === selected && 'is-current')}
                onClick={() => api?.scrollTo(i)}
              />
            ))}
          </div>
        </>
      )}
    </div>
  )
}
