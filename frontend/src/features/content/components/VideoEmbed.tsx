import { openUrl } from '../../../platform'
import { isVideoId, VIDEO_WATCH_URL, type DeviceView } from '../pageBlocks'
import { DeviceFrame } from './DeviceFrame'

export interface VideoEmbedProps {
  block: { youtubeId: string; view: DeviceView }
}

/**
 * A facade that opens the video's page in the system browser when pressed. The launcher's policy names no frame
 * source, so an embedded player would only ever show as a refused frame; nothing of the platform loads here.
 */
export function VideoEmbed({ block }: VideoEmbedProps) {
  if (!isVideoId(block.youtubeId)) return null
  const open = () => void openUrl(VIDEO_WATCH_URL + block.youtubeId).catch((e: unknown) => console.warn('open video:', e))
  return (
    <DeviceFrame view={block.view}>
      <button type="button" className="pb-ytface" aria-label="Play video" onClick={open}>
        <span className="pb-ytface-badge" aria-hidden="true">
          YouTube
        </span>
        <span className="pb-ytface-play" aria-hidden="true" />
      </button>
    </DeviceFrame>
  )
}
