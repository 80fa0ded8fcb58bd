import { useEffect, useRef, type MouseEventHandler } from 'react'
import type { SafeHtml } from '../richText'
import { setUpStoryBody } from '../storyBody'
import { RichHtml } from './RichHtml'
import '../content.css'

export interface StoryBodyProps {
  html: SafeHtml
  className?: string
  onClick?: MouseEventHandler<HTMLDivElement>
}

/** A blog body with its stories, numbers and closing section brought to life; set up again for every new body. */
export function StoryBody({ html, className, onClick }: StoryBodyProps) {
  const ref = useRef<HTMLDivElement>(null)
  useEffect(() => {
    const root = ref.current
    if (!root) return
    return setUpStoryBody(root)
  }, [html])
  return <RichHtml ref={ref} html={html} className={className} onClick={onClick} />
}
