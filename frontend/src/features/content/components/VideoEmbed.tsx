import { useState } from 'react'
import { isVideoId, VIDEO_EMBED_ORIGIN, type DeviceView } from '../pageBlocks'
import { DeviceFrame } from './DeviceFrame'

export interface VideoEmbedProps {
  block: { youtubeId: string; view: DeviceView }
}

/** A facade until pressed: nothing of the video platform loads before the user asks for it. */
export function VideoEmbed({ block }: VideoEmbedProps) {
  const [playing, setPlaying] = useState(false)
  if (!isVideoId(block.youtubeId)) return null
  return (
    <DeviceFrame view={block.view}>
      {playing ? (
        <iframe
          className="pb-yt"
          title="YouTube video"
          src={`${VIDEO_EMBED_ORIGIN}/embed/${block.youtubeId}?autoplay=1&rel=0`}
          allow="accelerated-motion; autoplay; encrypted-media; picture-in-picture"
          allowFullScreen
        />
      ) : (
        <button type="button" className="pb-ytface" aria-label="Play video" onClick={() => setPlaying(true)}>
          <span className="pb-ytface-badge" aria-hidden="true">
            YouTube
          </span>
          <span className="pb-ytface-play" aria-hidden="true" />
        </button>
      )}
    </DeviceFrame>
  )
}
