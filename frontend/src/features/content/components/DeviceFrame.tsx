import type { CSSProperties, ReactNode } from 'react'
import { cx } from '../../../components'
import type { DeviceView } from '../pageBlocks'
import '../content.css'

/** Width ÷ height of each device; the plain view takes the block's aspect instead. */
export const DEVICE_RATIOS: Record<Exclude<DeviceView, 'plain'>, number> = {
  laptop: 16 / 10,
  iphone: 9 / 19.5,
  android: 9 / 20,
  tablet: 3 / 4,
}

/** The ratio of a "w:h" text; 16:9 for anything that is not two positive numbers. */
export function aspectRatioOf(aspect: string): number {
  const m = aspect.match(/^(\d+(?:\.\d+)?):(\d+(?:\.\d+)?)$/)
  const w = m ? Number(m[1]) : 0
  const h = m ? Number(m[2]) : 0
  return w > 0 && h > 0 ? w / h : 16 / 9
}

export function frameRatio(view: DeviceView, aspect = '16:9'): number {
  return view === 'plain' ? aspectRatioOf(aspect) : DEVICE_RATIOS[view]
}

export interface DeviceFrameProps {
  view: DeviceView
  aspect?: string
  children: ReactNode
}

export function DeviceFrame({ view, aspect = '16:9', children }: DeviceFrameProps) {
  const ratio = String(frameRatio(view, aspect))
  const style = { aspectRatio: ratio, '--pb-ar': ratio } as CSSProperties
  const screen = (
    <div className={cx('pb-screen', view === 'plain' && 'pb-frame')} style={style} data-view={view}>
      {children}
    </div>
  )
  switch (view) {
    case 'laptop':
      return (
        <div className="pb-device pb-laptop">
          <div className="pb-lid">{screen}</div>
          <div className="pb-base" />
        </div>
      )
    case 'iphone':
      return (
        <div className="pb-device pb-iphone">
          <div className="pb-notch" />
          {screen}
        </div>
      )
    case 'android':
      return (
        <div className="pb-device pb-android">
          <div className="pb-hole" />
          {screen}
        </div>
      )
    case 'tablet':
      return <div className="pb-device pb-tablet">{screen}</div>
    default:
      return screen
  }
}
