import type { CSSProperties } from 'react'
import type { Framing } from '../pageBlocks'
import { DeviceFrame } from './DeviceFrame'

export interface FramedImageProps {
  url: string
  alt: string
  framing: Framing
  onOpen?: () => void
}

export function framedImageStyle({ fit, zoom, focal }: Pick<Framing, 'fit' | 'zoom' | 'focal'>): CSSProperties {
  const point = `${focal.x * 100}% ${focal.y * 100}%`
  const style: CSSProperties = { objectFit: fit, objectPosition: point }
  if (zoom !== 1) {
    style.transform = `scale(${zoom})`
    style.transformOrigin = point
  }
  return style
}

export function FramedImage({ url, alt, framing, onOpen }: FramedImageProps) {
  const frame = (
    <DeviceFrame view={framing.view} aspect={framing.aspect}>
      <img src={url} alt={alt} loading="lazy" style={framedImageStyle(framing)} />
    </DeviceFrame>
  )
  if (!onOpen) return frame
  return (
    <button type="button" className="pb-open" aria-label="Open fullscreen view" onClick={onOpen}>
      {frame}
    </button>
  )
}
