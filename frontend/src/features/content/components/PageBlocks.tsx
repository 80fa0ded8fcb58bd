import { useState } from 'react'
import { cx } from '../../../components'
import type { RenderItem } from '../pageBlocks'
import { ClipPlayer } from './ClipPlayer'
import { DeviceFrame } from './DeviceFrame'
import { FramedImage } from './FramedImage'
import { ImageCarousel } from './ImageCarousel'
import { Lightbox } from './Lightbox'
import { RichHtml } from './RichHtml'
import { VideoEmbed } from './VideoEmbed'
import '../content.css'

interface LightboxState {
  images: readonly string[]
  index: number
}

function Features({ items }: { items: Extract<RenderItem, { kind: 'features' }>['items'] }) {
  const three = items.length !== 2 && items.length !== 4
  return (
    <div data-block="features" className={cx('grid grid-cols-1 gap-x-8 gap-y-6 min-[40rem]:grid-cols-2', three && 'min-[64rem]:grid-cols-3')}>
      {items.map((item, i) => (
        <div key={i}>
          {item.title !== '' && <h3 className="mb-1.5 text-base font-semibold text-text">{item.title}</h3>}
          {item.text !== '' && <p className="text-sm leading-relaxed text-text-soft">{item.text}</p>}
        </div>
      ))}
    </div>
  )
}

export function PageBlocks({ items }: { items: readonly RenderItem[] }) {
  const [lightbox, setLightbox] = useState<LightboxState | null>(null)
  const open = (images: readonly string[], index = 0) => setLightbox({ images, index })

  return (
    <div className="pb-stack">
      {items.map((item, position) => {
        switch (item.kind) {
          case 'text':
            return <RichHtml key={position} html={item.html} className="long-desc text-sm leading-relaxed text-text-soft" />
          case 'video':
            return <VideoEmbed key={position} block={{ youtubeId: item.id, view: item.view }} />
          case 'clip':
            return (
              <DeviceFrame key={position} view={item.view}>
                <ClipPlayer url={item.url} poster={item.poster} hasAudio={item.hasAudio} playback={item.playback} label="Preview clip" />
              </DeviceFrame>
            )
          case 'features':
            return <Features key={position} items={item.items} />
          case 'mediaText':
            return (
              <div key={position} data-block="media-text" className="grid grid-cols-1 items-center gap-6 min-[48rem]:grid-cols-2 min-[48rem]:gap-10">
                <button
                  type="button"
                  aria-label="Open image"
                  className={cx('overflow-hidden rounded-xl', item.imageSide === 'right' && 'min-[48rem]:order-2')}
                  onClick={() => open([item.url])}
                >
                  <img src={item.url} alt="" loading="lazy" className="block h-auto w-full" />
                </button>
                <RichHtml html={item.html} className="long-desc text-sm leading-relaxed text-text-soft" />
              </div>
            )
          case 'image': {
            const framing = { view: 'plain' as const, aspect: item.aspect, fit: item.fit, zoom: item.zoom, focal: item.focal }
            if (item.view === 'slides' || item.view === 'carousel') {
              return (
                <ImageCarousel
                  key={position}
                  images={item.images}
                  framing={framing}
                  peek={item.view === 'carousel'}
                  onOpen={(i) => open(item.images, i)}
                />
              )
            }
            return (
              <FramedImage
                key={position}
                url={item.images[0]!}
                alt={`Image ${position + 1}`}
                framing={{ ...framing, view: item.view }}
                onOpen={() => open([item.images[0]!])}
              />
            )
          }
        }
      })}
      {lightbox && (
        <Lightbox
          images={lightbox.images}
          index={lightbox.index}
          onChange={(index) => setLightbox({ ...lightbox, index })}
          onClose={() => setLightbox(null)}
        />
      )}
    </div>
  )
}
