import type { CSSProperties } from 'react'
import { cx } from '../../../components'
import type { PictureFields } from '../api/types'
import { coverImageStyle, coverSource } from '../pictures'

export interface ToolImageProps {
  tool: PictureFields
  title: string
  variant?: 'cover' | 'icon'
  logoStyle?: 'fill' | 'tile'
  /** Classes and style of the picture, which each caller sizes. */
  className?: string
  style?: CSSProperties
  /** Classes of the letter placeholder (the caller sets its size; 30 px by default). */
  letterClassName?: string
}

const FILL = 'absolute inset-0 size-full'

/** A tool's picture: its cover, else its first screenshot, else its logo, else the first letter of its title. */
export function ToolImage({ tool, title, variant = 'cover', logoStyle = 'fill', className, style, letterClassName }: ToolImageProps) {
  const letter = (
    <span aria-label={title} role="img" className={cx(FILL, 'grid place-items-center font-caveat text-text-soft', letterClassName ?? 'text-[30px]', className)} style={style}>
      {title.charAt(0)}
    </span>
  )
  if (variant === 'icon') {
    if (!tool.logo_url) return letter
    return <img src={tool.logo_url} alt={title} draggable={false} className={cx(FILL, 'object-contain', className)} style={style} />
  }
  const source = coverSource(tool)
  if (source) {
    // A screenshot stands in for the cover anchored at its top centre; a cover follows its own framing.
    const framing = source === tool.cover_url ? coverImageStyle(tool) : { objectFit: 'cover' as const, objectPosition: '50% 0%' }
    return <img src={source} alt={title} draggable={false} className={cx(FILL, className)} style={{ objectFit: 'cover', ...framing, ...style }} />
  }
  if (tool.logo_url) {
    if (logoStyle === 'tile') {
      return (
        <span className={cx(FILL, 'grid place-items-center', className)} style={style}>
          <img src={tool.logo_url} alt={title} draggable={false} className="size-16 rounded-2xl object-contain shadow-card" />
        </span>
      )
    }
    return <img src={tool.logo_url} alt={title} draggable={false} className={cx(FILL, 'object-contain', className)} style={style} />
  }
  return letter
}
