import type { MouseEventHandler, Ref } from 'react'
import type { SafeHtml } from '../richText'

export interface RichHtmlProps {
  html: SafeHtml
  className?: string
  onClick?: MouseEventHandler<HTMLDivElement>
  ref?: Ref<HTMLDivElement>
}

/** The one place that puts HTML into the page; `SafeHtml` comes only from the sanitiser or the markdown converter. */
export function RichHtml({ html, className, onClick, ref }: RichHtmlProps) {
  return <div ref={ref} className={className} onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />
}
