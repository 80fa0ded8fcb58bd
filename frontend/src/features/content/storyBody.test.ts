import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { EffectsStore } from '../shell/stores'
import {
  countUpText,
  isPinned,
  lastAboveLine,
  mostOverlapping,
  parseCount,
  setUpStoryBody,
} from './storyBody'

describe('count-up numbers', () => {
  const parsed: Array<[string, ReturnType<typeof parseCount>]> = [
    ['12,500+', { prefix: '', value: 12500, decimals: 0, suffix: '+' }],
    ['about 3.5x', { prefix: 'about ', value: 3.5, decimals: 1, suffix: 'x' }],
    ['€1,234.50 saved', { prefix: '€', value: 1234.5, decimals: 2, suffix: ' saved' }],
    ['98% in 2026', { prefix: '', value: 98, decimals: 0, suffix: '% in 2026' }],
    ['n/a', null],
    ['', null],
  ]
  it.each(parsed)('parses %j', (text, count) => {
    expect(parseCount(text)).toEqual(count)
  })

  const texts: Array<[string, number, string]> = [
    ['12,500+', 0, '0+'],
    ['12,500+', 1 - Math.cbrt(0.5), '6,250+'],
    ['12,500+', 1, '12,500+'],
    ['about 3.5x', 0.5, 'about 3.1x'],
    ['about 3.5x', 0, 'about 0.0x'],
    ['€1,234.50 saved', 1, '€1,234.50 saved'],
  ]
  it.each(texts)('%j at %d reads %j', (text, t, shown) => {
    expect(countUpText(parseCount(text)!, t)).toBe(shown)
  })
})

describe('step choice', () => {
  it('the step overlapping the band most wins, the earlier on a tie, none without overlap', () => {
    const band = { top: 100, bottom: 500 }
    expect(mostOverlapping([{ top: 0, bottom: 150 }, { top: 150, bottom: 450 }, { top: 450, bottom: 700 }], band)).toBe(1)
    expect(mostOverlapping([{ top: 100, bottom: 300 }, { top: 300, bottom: 500 }], band)).toBe(0)
    expect(mostOverlapping([{ top: 600, bottom: 700 }], band)).toBeNull()
  })

  it('the last step whose top lies above the reading line, else the first', () => {
    expect(lastAboveLine([0, 300, 600], 400)).toBe(1)
    expect(lastAboveLine([500, 600], 400)).toBe(0)
    expect(lastAboveLine([0, 100, 200], 1000)).toBe(2)
  })

  const pins: Array<[boolean, number, number, number, boolean]> = [
    [true, 552, 600, 0, true],
    [true, 553, 600, 0, false],
    [false, 400, 500, 76, true],
    [false, 400, 500, 77, false],
    [false, 400, 544, 500, true],
    [false, 400, 543, 500, false],
  ]
  it.each(pins)('wide %s, figure %d, room %d, step %d: pinned %s', (wide, figure, room, step, pinned) => {
    expect(isPinned(wide, figure, room, step)).toBe(pinned)
  })
})

// jsdom lays nothing out: the tests give elements rectangles and stand in for the observers and frames.
class FakeIntersectionObserver {
  static all: FakeIntersectionObserver[] = []
  watched = new Set<Element>()
  constructor(
    readonly callback: IntersectionObserverCallback,
    readonly options: IntersectionObserverInit,
  ) {
    FakeIntersectionObserver.all.push(this)
  }
  observe(el: Element) {
    this.watched.add(el)
  }
  unobserve(el: Element) {
    this.watched.delete(el)
  }
  disconnect() {
    this.watched.clear()
  }
  enter(el: Element) {
    if (!this.watched.has(el)) return
    this.callback([{ target: el, isIntersecting: true } as unknown as IntersectionObserverEntry], this as unknown as IntersectionObserver)
  }
}

let frames: Map<number, FrameRequestCallback>
let nextFrame: number
let now: number

function runFrame(advance: number) {
  now += advance
  const due = [...frames.entries()]
  frames.clear()
  for (const [, cb] of due) cb(now)
}

function setRect(el: Element, top: number, height: number) {
  el.getBoundingClientRect = () => ({ top, bottom: top + height, height, left: 0, right: 100, width: 100, x: 0, y: top, toJSON() {} })
}

function mediaQueries(matches: Record<string, boolean>) {
  vi.stubGlobal('matchMedia', (query: string) => ({
    matches: matches[query] ?? false,
    media: query,
    addEventListener() {},
    removeEventListener() {},
  }))
}

const BODY = `
  <div class="story">
    <figure><svg><g data-state="before"><rect data-mark="a"></rect></g><g data-state="after"><rect data-mark="b"></rect></g></svg>
    <figcaption>Source</figcaption></figure>
    <div class="story-steps"><p>One</p><p data-show="a b" data-state="after">Two</p><p data-show=" b ">Three</p></div>
  </div>
  <p class="stat"><strong data-count="">12,<em>500</em>+</strong></p>
  <p data-count="">n/a</p>
  <section class="closing"><h2>Thanks</h2></section>`

let root: HTMLDivElement

beforeEach(() => {
  FakeIntersectionObserver.all = []
  frames = new Map()
  nextFrame = 1
  now = 1000
  vi.stubGlobal('IntersectionObserver', FakeIntersectionObserver)
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => {
    frames.set(nextFrame, cb)
    return nextFrame++
  })
  vi.stubGlobal('cancelAnimationFrame', (id: number) => frames.delete(id))
  EffectsStore.setState({ ready: false, prefers: false })
  Object.defineProperty(document.documentElement, 'clientHeight', { configurable: true, value: 1000 })
  root = document.createElement('div')
  root.innerHTML = BODY
  document.body.append(root)
})

afterEach(() => {
  root.remove()
  vi.unstubAllGlobals()
})

describe('setUpStoryBody', () => {
  it('activates steps as the page scrolls past the reading line', () => {
    mediaQueries({ '(min-width: 900px)': true })
    const steps = [...root.querySelectorAll('.story-steps p')]
    const svg = root.querySelector('svg')!
    setRect(svg, 0, 400)
    steps.forEach((s, i) => setRect(s, 700 + i * 300, 100))
    const stop = setUpStoryBody(root)
    const on = () => steps.findIndex((s) => s.classList.contains('is-on'))
    const groups = [...root.querySelectorAll('g')] as unknown as SVGGElement[]
    expect(on()).toBe(0)
    expect(root.querySelector('.story')!.classList.contains('is-pinned')).toBe(true)
    expect(groups.map((g) => g.style.opacity)).toEqual(['1', '0'])
    expect(root.querySelector('figure')!.classList.contains('has-marks')).toBe(false)

    steps.forEach((s, i) => setRect(s, 100 + i * 300, 100))
    window.dispatchEvent(new Event('scroll'))
    window.dispatchEvent(new Event('scroll'))
    expect(frames.size).toBe(1)
    runFrame(16)
    expect(on()).toBe(1)
    expect(groups.map((g) => g.style.opacity)).toEqual(['0', '1'])
    expect(root.querySelector('figure')!.classList.contains('has-marks')).toBe(true)
    expect([...root.querySelectorAll('.is-marked')].map((m) => m.getAttribute('data-mark'))).toEqual(['a', 'b'])

    steps.forEach((s, i) => setRect(s, -500 + i * 300, 100))
    window.dispatchEvent(new Event('scroll'))
    runFrame(16)
    expect(on()).toBe(2)
    // A step without a state shows the story's first state.
    expect(groups.map((g) => g.style.opacity)).toEqual(['1', '0'])
    expect([...root.querySelectorAll('.is-marked')].map((m) => m.getAttribute('data-mark'))).toEqual(['b'])

    stop()
    steps.forEach((s, i) => setRect(s, 100 + i * 300, 100))
    window.dispatchEvent(new Event('scroll'))
    expect(frames.size).toBe(0)
  })

  it('narrow and pinned: the step covering most of the band below the chart is active', () => {
    mediaQueries({})
    const steps = [...root.querySelectorAll('.story-steps p')]
    setRect(root.querySelector('svg')!, 0, 300)
    setRect(steps[0]!, 250, 150)
    setRect(steps[1]!, 400, 500)
    setRect(steps[2]!, 900, 500)
    const stop = setUpStoryBody(root)
    expect(root.querySelector('.story')!.classList.contains('is-pinned')).toBe(true)
    expect(steps.findIndex((s) => s.classList.contains('is-on'))).toBe(1)
    stop()
  })

  it('counts a number up when it comes into view and ends on its exact text', () => {
    mediaQueries({})
    const stop = setUpStoryBody(root)
    const numbers = FakeIntersectionObserver.all.find((o) => o.options.threshold === 0.6)!
    const strong = root.querySelector('strong')!
    const na = root.querySelectorAll('[data-count]')[1]!
    numbers.enter(strong)
    numbers.enter(na)
    expect(numbers.watched.size).toBe(0)
    runFrame(0)
    expect(strong.textContent).toBe('0+')
    runFrame(550)
    expect(strong.textContent).toBe('10,938+')
    runFrame(600)
    expect(strong.textContent).toBe('12,500+')
    expect(strong.querySelector('em')).toBeNull()
    expect(na.textContent).toBe('n/a')
    expect(frames.size).toBe(0)
    stop()
  })

  it('brings the closing section in the first time it is seen', () => {
    mediaQueries({})
    const stop = setUpStoryBody(root)
    const closing = root.querySelector('.closing')!
    expect(closing.className).toBe('closing is-waiting')
    FakeIntersectionObserver.all.find((o) => o.options.threshold === 0.3)!.enter(closing)
    expect(closing.className).toBe('closing is-in')
    stop()
  })

  it.each([
    ['the system wish read directly', () => mediaQueries({ '(prefers-reduced-motion: reduce)': true })],
    ['the effects store', () => (mediaQueries({}), EffectsStore.setState({ ready: true, prefers: true }))],
  ])('with reduced motion (%s) the closing shows at once and numbers stay', (_name, arrange) => {
    arrange()
    const stop = setUpStoryBody(root)
    expect(root.querySelector('.closing')!.className).toBe('closing')
    expect(FakeIntersectionObserver.all).toEqual([])
    expect(root.querySelector('strong')!.innerHTML).toBe('12,<em>500</em>+')
    // Stories still follow the reading position.
    expect(root.querySelector('.story-steps p')!.classList.contains('is-on')).toBe(true)
    stop()
  })

  it('tear-down mid-count restores the text and cancels the frame', () => {
    mediaQueries({})
    const stop = setUpStoryBody(root)
    const strong = root.querySelector('strong')!
    FakeIntersectionObserver.all.find((o) => o.options.threshold === 0.6)!.enter(strong)
    runFrame(0)
    runFrame(300)
    expect(strong.textContent).not.toBe('12,500+')
    stop()
    expect(strong.textContent).toBe('12,500+')
    expect(frames.size).toBe(0)
    expect(FakeIntersectionObserver.all.every((o) => o.watched.size === 0)).toBe(true)
  })

  it('leaves a story without chart or steps as plain HTML', () => {
    mediaQueries({})
    root.innerHTML = '<div class="story"><figure><img></figure><div class="story-steps"><p>x</p></div></div><div class="story"><figure><svg></svg></figure><div class="story-steps"><div><p>nested</p></div></div></div>'
    const stop = setUpStoryBody(root)
    expect(root.querySelectorAll('.is-on, .is-pinned')).toHaveLength(0)
    stop()
  })

  it('follows a scrolling panel rather than the window', () => {
    mediaQueries({ '(min-width: 900px)': true })
    const panel = document.createElement('div')
    panel.style.overflowY = 'auto'
    Object.defineProperty(panel, 'scrollHeight', { value: 5000 })
    Object.defineProperty(panel, 'clientHeight', { value: 500 })
    setRect(panel, 100, 500)
    document.body.append(panel)
    panel.append(root)
    const steps = [...root.querySelectorAll('.story-steps p')]
    setRect(root.querySelector('svg')!, 0, 200)
    steps.forEach((s, i) => setRect(s, 500 + i * 300, 100))
    const stop = setUpStoryBody(root)
    expect(steps.findIndex((s) => s.classList.contains('is-on'))).toBe(0)
    steps.forEach((s, i) => setRect(s, 100 + i * 300, 100))
    // reading line: 100 + 0.62 × 500 = 410
    window.dispatchEvent(new Event('scroll'))
    expect(frames.size).toBe(0)
    panel.dispatchEvent(new Event('scroll'))
    runFrame(16)
    expect(steps.findIndex((s) => s.classList.contains('is-on'))).toBe(1)
    stop()
    panel.remove()
  })
})
