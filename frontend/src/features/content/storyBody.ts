// The behaviour of a blog body: scroll-driven stories, count-up numbers and the closing section. Set up on a
// rendered body and torn down by the returned function.
import { prefersReducedMotion } from './reducedMotion'

export const READING_LINE = 0.62
export const WIDE_QUERY = '(min-width: 900px)'
export const WIDE_PIN_SLACK = 48
export const NARROW_STEP_ALLOWANCE = 120
export const NARROW_PIN_SLACK = 24
export const COUNT_UP_MS = 1100
export const CLOSING_THRESHOLD = 0.3
export const COUNT_THRESHOLD = 0.6

interface Story {
  el: HTMLElement
  figure: HTMLElement
  chart: SVGSVGElement
  caption: HTMLElement | null
  steps: HTMLElement[]
  groups: Element[]
  states: string[]
  active: number | null
  pinned: boolean
}

function findStories(root: HTMLElement): Story[] {
  const stories: Story[] = []
  for (const el of root.querySelectorAll<HTMLElement>('.story')) {
    const figure = el.querySelector('figure')
    const chart = figure?.querySelector('svg')
    const stepsEl = el.querySelector('.story-steps')
    const steps = stepsEl ? Array.from(stepsEl.children).filter((c): c is HTMLElement => c.tagName === 'P') : []
    if (!figure || !chart || steps.length === 0) continue
    const groups = Array.from(figure.querySelectorAll('g[data-state]'))
    const states = [...new Set(groups.map((g) => g.getAttribute('data-state') ?? ''))]
    const caption = figure.querySelector('figcaption')
    stories.push({ el, figure, chart, caption, steps, groups, states, active: null, pinned: false })
  }
  return stories
}

function activate(story: Story, index: number) {
  const step = story.steps[index]
  if (!step) return
  const marks = (step.getAttribute('data-show') ?? '').split(/\s+/).filter(Boolean)
  const state = step.getAttribute('data-state') ?? story.states[0] ?? null
  story.steps.forEach((s, i) => s.classList.toggle('is-on', i === index))
  story.figure.classList.toggle('has-marks', marks.length > 0)
  for (const m of story.figure.querySelectorAll('[data-mark]')) {
    m.classList.toggle('is-marked', marks.includes(m.getAttribute('data-mark') ?? ''))
  }
  for (const g of story.groups) {
    ;(g as HTMLElement | SVGElement).style.opacity = g.getAttribute('data-state') === state ? '1' : '0'
  }
  story.active = index
}

/** The nearest scrolling ancestor of the body, else the document element. */
export function findScroller(root: HTMLElement): HTMLElement {
  const doc = root.ownerDocument.documentElement
  for (let el = root.parentElement; el && el !== doc; el = el.parentElement) {
    const overflow = getComputedStyle(el).overflowY
    if (el.scrollHeight > el.clientHeight && (overflow === 'auto' || overflow === 'scroll' || overflow === 'overlay')) return el
  }
  return doc
}

interface Band {
  top: number
  bottom: number
}

/** The step overlapping the band most (the earlier on a tie), or null when none overlaps. */
export function mostOverlapping(steps: readonly Band[], band: Band): number | null {
  let best: number | null = null
  let bestOverlap = 0
  steps.forEach((s, i) => {
    const overlap = Math.min(s.bottom, band.bottom) - Math.max(s.top, band.top)
    if (overlap > bestOverlap) {
      best = i
      bestOverlap = overlap
    }
  })
  return best
}

/** The last step whose top lies above the line, or 0. */
export function lastAboveLine(tops: readonly number[], line: number): number {
  let found = 0
  tops.forEach((top, i) => {
    if (top < line) found = i
  })
  return found
}

export function isPinned(wide: boolean, figure: number, room: number, step: number): boolean {
  return wide ? figure <= room - WIDE_PIN_SLACK : figure + Math.min(step, NARROW_STEP_ALLOWANCE) + NARROW_PIN_SLACK <= room
}

export interface CountUp {
  prefix: string
  value: number
  decimals: number
  suffix: string
}

/** Prefix without digits, a number with optional thousands commas and decimals, a suffix; null when it does not parse. */
export function parseCount(text: string): CountUp | null {
  const m = text.match(/^(\D*)(\d[\d,]*(?:\.\d+)?)([\s\S]*)$/)
  if (!m) return null
  const number = m[2]!
  const point = number.indexOf('.')
  const value = Number(number.replace(/,/g, ''))
  if (!Number.isFinite(value)) return null
  return { prefix: m[1]!, value, decimals: point < 0 ? 0 : number.length - point - 1, suffix: m[3]! }
}

/** The text at elapsed fraction t (0 to 1), eased out cubically, in US grouping with the written decimals. */
export function countUpText(count: CountUp, t: number): string {
  const eased = 1 - Math.pow(1 - Math.min(1, Math.max(0, t)), 3)
  const shown = (count.value * eased).toLocaleString('en-US', {
    minimumFractionDigits: count.decimals,
    maximumFractionDigits: count.decimals,
  })
  return count.prefix + shown + count.suffix
}

type Cleanup = () => void

/** Pins the charts that fit, and activates the step being read as the page scrolls or resizes. */
function followStories(root: HTMLElement, win: Window & typeof globalThis, stories: Story[], frames: Set<number>): Cleanup[] {
  if (stories.length === 0) return []
  const scroller = findScroller(root)
  const scrollTarget: HTMLElement | Window = scroller === root.ownerDocument.documentElement ? win : scroller
  const viewport = () => ({ top: Math.max(0, scroller.getBoundingClientRect().top), height: scroller.clientHeight })
  const wide = () => typeof win.matchMedia === 'function' && win.matchMedia(WIDE_QUERY).matches

  const choose = () => {
    const vp = viewport()
    const isWide = wide()
    for (const story of stories) {
      let next: number
      if (!isWide && story.pinned) {
        const band = { top: story.chart.getBoundingClientRect().bottom, bottom: vp.top + vp.height }
        next = mostOverlapping(story.steps.map((s) => s.getBoundingClientRect()), band) ?? story.active ?? 0
      } else {
        next = lastAboveLine(story.steps.map((s) => s.getBoundingClientRect().top), vp.top + READING_LINE * vp.height)
      }
      if (next !== story.active) activate(story, next)
    }
  }

  const layout = () => {
    const room = viewport().height
    const isWide = wide()
    for (const story of stories) {
      const style = win.getComputedStyle(story.chart)
      const padding = (parseFloat(style.paddingTop) || 0) + (parseFloat(style.paddingBottom) || 0)
      const figure = story.chart.getBoundingClientRect().height - padding
      const step = Math.max(0, ...story.steps.map((s) => s.getBoundingClientRect().height))
      story.pinned = isPinned(isWide, figure, room, step)
      story.el.classList.toggle('is-pinned', story.pinned)
      story.el.style.setProperty('--story-caption', `${story.caption?.getBoundingClientRect().height ?? 0}px`)
    }
    choose()
  }

  const cleanups: Cleanup[] = []
  let pending: number | null = null
  const onScroll = () => {
    if (pending !== null) return
    pending = win.requestAnimationFrame(() => {
      if (pending !== null) frames.delete(pending)
      pending = null
      choose()
    })
    frames.add(pending)
  }
  layout()
  scrollTarget.addEventListener('scroll', onScroll, { passive: true })
  win.addEventListener('resize', layout)
  cleanups.push(() => {
    scrollTarget.removeEventListener('scroll', onScroll)
    win.removeEventListener('resize', layout)
  })
  if (typeof win.ResizeObserver === 'function') {
    const observer = new win.ResizeObserver(() => layout())
    for (const story of stories) {
      observer.observe(story.chart)
      if (story.caption) observer.observe(story.caption)
    }
    cleanups.push(() => observer.disconnect())
  }
  return cleanups
}

/** Each closing block waits hidden until enough of it is in view, then comes in once. */
function revealClosings(root: HTMLElement, win: Window & typeof globalThis): Cleanup[] {
  const closings = Array.from(root.querySelectorAll<HTMLElement>('.closing'))
  if (closings.length === 0) return []
  const observer = new win.IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue
        observer.unobserve(entry.target)
        entry.target.classList.replace('is-waiting', 'is-in')
      }
    },
    { threshold: CLOSING_THRESHOLD },
  )
  for (const el of closings) {
    el.classList.add('is-waiting')
    observer.observe(el)
  }
  return [() => observer.disconnect()]
}

/** Each `data-count` number counts up once when it comes into view, and ends on its written text. */
function countUpNumbers(root: HTMLElement, win: Window & typeof globalThis, frames: Set<number>): Cleanup[] {
  const counters = Array.from(root.querySelectorAll<HTMLElement>('[data-count]'))
  if (counters.length === 0) return []
  const restores = new Map<Element, () => void>()
  const countUp = (el: HTMLElement) => {
    const original = el.textContent ?? ''
    const count = parseCount(original)
    if (!count) return
    let start: number | null = null
    let frame = 0
    const finish = () => {
      el.textContent = original
      restores.delete(el)
    }
    const tick = (now: number) => {
      frames.delete(frame)
      start ??= now
      const t = (now - start) / COUNT_UP_MS
      if (t >= 1) {
        finish()
        return
      }
      el.textContent = countUpText(count, t)
      frame = win.requestAnimationFrame(tick)
      frames.add(frame)
    }
    restores.set(el, finish)
    frame = win.requestAnimationFrame(tick)
    frames.add(frame)
  }
  const observer = new win.IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue
        observer.unobserve(entry.target)
        countUp(entry.target as HTMLElement)
      }
    },
    { threshold: COUNT_THRESHOLD },
  )
  for (const el of counters) observer.observe(el)
  return [
    () => {
      observer.disconnect()
      // A number cut off mid-count gets its written text back.
      for (const restore of [...restores.values()]) restore()
    },
  ]
}

export function setUpStoryBody(root: HTMLElement): () => void {
  const win = root.ownerDocument.defaultView ?? window
  const frames = new Set<number>()
  const cleanups = followStories(root, win, findStories(root), frames)
  if (!prefersReducedMotion() && typeof win.IntersectionObserver === 'function') {
    cleanups.push(...revealClosings(root, win), ...countUpNumbers(root, win, frames))
  }
  return () => {
    for (const frame of frames) win.cancelAnimationFrame(frame)
    frames.clear()
    for (const cleanup of cleanups) cleanup()
  }
}
