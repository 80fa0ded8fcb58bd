import { act, fireEvent, render, screen, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { useState } from 'react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeLauncher } from '../../../../tests/rig/fakeLauncher'
import { EffectsStore } from '../../shell/stores'
import { ClipPlayer } from './ClipPlayer'
import { DeviceFrame } from './DeviceFrame'
import { FramedImage } from './FramedImage'
import { ImageCarousel } from './ImageCarousel'
import { Lightbox, swipeStep } from './Lightbox'
import { VideoEmbed } from './VideoEmbed'

const framing = { view: 'plain' as const, aspect: '4:3', fit: 'cover' as const, zoom: 1, focal: { x: 0.5, y: 0.5 } }

function screenOf(container: HTMLElement) {
  return container.querySelector<HTMLElement>('.pb-screen')!
}

beforeEach(() => {
  EffectsStore.setState({ ready: true, prefers: false })
})

describe('DeviceFrame', () => {
  const cases: Array<[Parameters<typeof DeviceFrame>[0]['view'], string | undefined, number, string]> = [
    ['plain', undefined, 16 / 9, 'pb-screen pb-frame'],
    ['plain', '4:5', 4 / 5, 'pb-screen pb-frame'],
    ['plain', 'wide', 16 / 9, 'pb-screen pb-frame'],
    ['iphone', '16:9', 9 / 19.5, 'pb-screen'],
    ['android', '1:1', 9 / 20, 'pb-screen'],
    ['laptop', '9:16', 16 / 10, 'pb-screen'],
    ['tablet', undefined, 3 / 4, 'pb-screen'],
  ]
  it.each(cases)('%s with aspect %s has ratio %d', (view, aspect, ratio, className) => {
    const { container } = render(
      <DeviceFrame view={view} aspect={aspect}>
        <span>x</span>
      </DeviceFrame>,
    )
    const el = screenOf(container)
    expect(el.className).toBe(className)
    expect(Number(el.style.getPropertyValue('--pb-ar'))).toBeCloseTo(ratio, 10)
    if (view !== 'plain') expect(container.firstElementChild!.className).toBe(`pb-device pb-${view}`)
  })

  it('draws the device parts', () => {
    const parts = (view: 'laptop' | 'iphone' | 'android') =>
      render(<DeviceFrame view={view}>x</DeviceFrame>).container.querySelectorAll('.pb-lid, .pb-base, .pb-notch, .pb-hole').length
    expect([parts('laptop'), parts('iphone'), parts('android')]).toEqual([2, 1, 1])
  })
})

describe('FramedImage', () => {
  it('zoom 1 gets no transform', () => {
    render(<FramedImage url="a.png" alt="Image 1" framing={framing} />)
    const img = screen.getByRole('img', { name: 'Image 1' })
    expect(img.style.transform).toBe('')
    expect(img.style.objectFit).toBe('cover')
    expect(img.style.objectPosition).toBe('50% 50%')
    expect(img.getAttribute('loading')).toBe('lazy')
  })

  it('zoom 2 at focal point (0.25, 0.75) scales around that point', () => {
    render(<FramedImage url="a.png" alt="Image 1" framing={{ ...framing, fit: 'contain', zoom: 2, focal: { x: 0.25, y: 0.75 } }} />)
    const img = screen.getByRole('img', { name: 'Image 1' })
    expect(img.style.transform).toBe('scale(2)')
    expect(img.style.transformOrigin).toBe('25% 75%')
    expect(img.style.objectPosition).toBe('25% 75%')
    expect(img.style.objectFit).toBe('contain')
  })

  it('with an open action sits in a button', async () => {
    const onOpen = vi.fn()
    render(<FramedImage url="a.png" alt="Image 1" framing={framing} onOpen={onOpen} />)
    await userEvent.click(screen.getByRole('button', { name: 'Open fullscreen view' }))
    expect(onOpen).toHaveBeenCalledOnce()
  })
})

function LightboxHost({ images, start = 0, onClose = () => {} }: { images: string[]; start?: number; onClose?: () => void }) {
  const [index, setIndex] = useState(start)
  return <Lightbox images={images} index={index} onChange={setIndex} onClose={onClose} />
}

const shown = () => screen.getByRole('dialog', { name: 'Image viewer' }).querySelector('img')!.getAttribute('src')

describe('Lightbox', () => {
  const three = ['1.png', '2.png', '3.png']

  it('keys: ArrowLeft on the first of 3 shows the third, ArrowRight wraps, Escape closes', async () => {
    const onClose = vi.fn()
    render(<LightboxHost images={three} onClose={onClose} />)
    expect(screen.getByRole('img', { name: 'Image 1' })).toBeInTheDocument()
    expect(screen.getByText('1 / 3')).toBeInTheDocument()
    await userEvent.keyboard('{ArrowLeft}')
    expect(shown()).toBe('3.png')
    expect(screen.getByText('3 / 3')).toBeInTheDocument()
    await userEvent.keyboard('{ArrowRight}')
    expect(shown()).toBe('1.png')
    await userEvent.keyboard('{ArrowRight}')
    expect(shown()).toBe('2.png')
    expect(onClose).not.toHaveBeenCalled()
    await userEvent.keyboard('{Escape}')
    expect(onClose).toHaveBeenCalledOnce()
  })

  it('buttons step and close; a click on the image does nothing, beside it closes', async () => {
    const onClose = vi.fn()
    render(<LightboxHost images={three} onClose={onClose} />)
    await userEvent.click(screen.getByRole('button', { name: 'Previous image' }))
    expect(shown()).toBe('3.png')
    await userEvent.click(screen.getByRole('button', { name: 'Next image' }))
    expect(shown()).toBe('1.png')
    await userEvent.click(screen.getByRole('img', { name: 'Image 1' }))
    expect(onClose).not.toHaveBeenCalled()
    await userEvent.click(screen.getByRole('dialog', { name: 'Image viewer' }))
    expect(onClose).toHaveBeenCalledOnce()
    await userEvent.click(screen.getByRole('button', { name: 'Close' }))
    expect(onClose).toHaveBeenCalledTimes(2)
  })

  it('is drawn into the document body, outside the page layout', () => {
    const { container } = render(<LightboxHost images={three} />)
    const dialog = screen.getByRole('dialog', { name: 'Image viewer' })
    expect(container.contains(dialog)).toBe(false)
    expect(dialog.parentElement).toBe(document.body)
  })

  it('one image: no arrows and no counter, only Close', () => {
    render(<LightboxHost images={['1.png']} />)
    const dialog = screen.getByRole('dialog', { name: 'Image viewer' })
    expect(within(dialog).getAllByRole('button').map((b) => b.getAttribute('aria-label'))).toEqual(['Close'])
    expect(dialog.textContent).not.toContain('/')
  })

  const swipes: Array<[number, number, -1 | 0 | 1]> = [
    [-50, 0, 1],
    [-49, 0, 0],
    [50, 10, -1],
    [80, 80, 0],
    [80, -120, 0],
    [-200, 150, 1],
  ]
  it.each(swipes)('swipe dx %d dy %d steps %d', (dx, dy, step) => {
    expect(swipeStep(dx, dy)).toBe(step)
  })

  it('touch: a left swipe shows the next image, a vertical one does nothing', () => {
    render(<LightboxHost images={three} />)
    const layer = screen.getByRole('dialog', { name: 'Image viewer' })
    const swipe = (dx: number, dy: number) => {
      fireEvent.touchStart(layer, { touches: [{ clientX: 200, clientY: 200 }] })
      fireEvent.touchEnd(layer, { changedTouches: [{ clientX: 200 + dx, clientY: 200 + dy }] })
    }
    swipe(-120, 10)
    expect(shown()).toBe('2.png')
    swipe(5, 200)
    expect(shown()).toBe('2.png')
    swipe(90, 0)
    expect(shown()).toBe('1.png')
  })
})

describe('ImageCarousel', () => {
  // The carousel component asks the window for media queries and observers that jsdom lacks; its motion is tested
  // in Chromium.
  beforeEach(() => {
    class Inert {
      observe() {}
      unobserve() {}
      disconnect() {}
    }
    vi.stubGlobal('matchMedia', (media: string) => ({ matches: false, media, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} }))
    vi.stubGlobal('ResizeObserver', Inert)
    vi.stubGlobal('IntersectionObserver', Inert)
  })
  afterEach(() => vi.unstubAllGlobals())

  it('one image shows no arrows and no dots', () => {
    render(<ImageCarousel images={['1.png']} framing={framing} peek={false} onOpen={() => {}} />)
    expect(screen.queryByRole('button', { name: 'Previous' })).toBeNull()
    expect(screen.queryByRole('button', { name: 'Next' })).toBeNull()
    expect(screen.getAllByRole('button').map((b) => b.getAttribute('aria-label'))).toEqual(['Open fullscreen view'])
  })

  it('opening a slide passes its index', async () => {
    const onOpen = vi.fn()
    render(<ImageCarousel images={['1.png', '2.png', '3.png']} framing={framing} peek onOpen={onOpen} autoplay={false} />)
    await userEvent.click(screen.getAllByRole('button', { name: 'Open fullscreen view' })[2]!)
    expect(onOpen).toHaveBeenCalledWith(2)
    expect(screen.getByRole('button', { name: 'Next' })).toHaveClass('pb-nav', 'next')
  })
})

describe('ClipPlayer', () => {
  let play: ReturnType<typeof vi.fn>
  let observed: Array<{ cb: IntersectionObserverCallback; el: Element | null }>

  beforeEach(() => {
    play = vi.fn(() => Promise.resolve())
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(play as unknown as () => Promise<void>)
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {})
    observed = []
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        entry: { cb: IntersectionObserverCallback; el: Element | null }
        constructor(cb: IntersectionObserverCallback) {
          this.entry = { cb, el: null }
          observed.push(this.entry)
        }
        observe(el: Element) {
          this.entry.el = el
        }
        disconnect() {
          this.entry.el = null
        }
      },
    )
  })

  afterEach(() => {
    vi.unstubAllGlobals()
  })

  const video = () => screen.getByLabelText('Preview clip') as HTMLVideoElement
  const seen = async (visible: boolean) => {
    const live = observed.filter((o) => o.el)
    await act(async () => {
      for (const o of live) o.cb([{ isIntersecting: visible, target: o.el } as unknown as IntersectionObserverEntry], {} as IntersectionObserver)
      await new Promise((r) => setTimeout(r, 0))
    })
  }

  it('autoplay where allowed: no button, preloaded, plays while visible and pauses when not', async () => {
    render(<ClipPlayer url="c.mp4" hasAudio={false} label="Preview clip" />)
    expect(screen.queryByRole('button', { name: 'Play clip' })).toBeNull()
    expect(video().getAttribute('preload')).toBe('auto')
    expect(video().muted).toBe(true)
    await seen(true)
    expect(play).toHaveBeenCalledOnce()
    await seen(false)
    expect(HTMLMediaElement.prototype.pause).toHaveBeenCalled()
  })

  it.each([
    ['reduced motion', () => EffectsStore.setState({ prefers: true })],
    ['data saving', () => Object.defineProperty(navigator, 'connection', { configurable: true, value: { saveData: true } })],
  ])('with %s an autoplay clip shows the play button and is not preloaded', async (_name, arrange) => {
    arrange()
    try {
      render(<ClipPlayer url="c.mp4" hasAudio label="Preview clip" />)
      expect(screen.getByRole('button', { name: 'Play clip' })).toBeInTheDocument()
      expect(video().getAttribute('preload')).toBe('none')
      expect(observed.filter((o) => o.el)).toEqual([])
    } finally {
      delete (navigator as { connection?: unknown }).connection
    }
  })

  it('a "click" clip starts with the button; pressing unmutes a clip with audio and plays at once', async () => {
    render(<ClipPlayer url="c.mp4" hasAudio playback="click" label="Preview clip" />)
    expect(video().getAttribute('preload')).toBe('none')
    // Within the press itself, where the webview still sees the user's gesture.
    fireEvent.click(screen.getByRole('button', { name: 'Play clip' }))
    expect(play).toHaveBeenCalledOnce()
    expect(video().muted).toBe(false)
    expect(screen.queryByRole('button', { name: 'Play clip' })).toBeNull()
    await userEvent.click(screen.getByRole('button', { name: 'Turn sound off' }))
    expect(video().muted).toBe(true)
    await userEvent.click(screen.getByRole('button', { name: 'Turn sound on' }))
    expect(video().muted).toBe(false)
  })

  it('a clip without audio gets no sound button and stays muted', async () => {
    render(<ClipPlayer url="c.mp4" hasAudio={false} playback="click" label="Preview clip" />)
    await userEvent.click(screen.getByRole('button', { name: 'Play clip' }))
    expect(video().muted).toBe(true)
    expect(screen.queryByRole('button', { name: /Turn sound/ })).toBeNull()
  })

  it('a refused autoplay falls back to the play button with a warning', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    play.mockImplementation(() => Promise.reject(new DOMException('no', 'NotAllowedError')))
    render(<ClipPlayer url="https://media.example/c.mp4" hasAudio={false} label="Preview clip" />)
    await seen(true)
    expect(screen.getByRole('button', { name: 'Play clip' })).toBeInTheDocument()
    expect(warn).toHaveBeenCalledWith('[clip] Abspielen verweigert (NotAllowedError): https://media.example/c.mp4')
  })

  it('an aborted play changes nothing; a refused user play leaves the button', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    play.mockImplementation(() => Promise.reject(new DOMException('x', 'AbortError')))
    render(<ClipPlayer url="c.mp4" hasAudio={false} label="Preview clip" />)
    await seen(true)
    expect(screen.queryByRole('button', { name: 'Play clip' })).toBeNull()
    expect(warn).not.toHaveBeenCalled()
    play.mockImplementation(() => Promise.reject(new DOMException('x', 'NotAllowedError')))
    render(<ClipPlayer url="d.mp4" hasAudio={false} playback="click" label="Second clip" />)
    await act(async () => {
      await userEvent.click(screen.getByRole('button', { name: 'Play clip' }))
      await new Promise((r) => setTimeout(r, 0))
    })
    expect(screen.getByRole('button', { name: 'Play clip' })).toBeInTheDocument()
    expect(warn).toHaveBeenCalledOnce()
  })

  it('hands the video to the first-frame callback once data has loaded', () => {
    const onFirstFrame = vi.fn()
    render(<ClipPlayer url="c.mp4" hasAudio={false} label="Preview clip" onFirstFrame={onFirstFrame} />)
    fireEvent.loadedData(video())
    expect(onFirstFrame).toHaveBeenCalledWith(video())
  })
})

describe('VideoEmbed', () => {
  it('"Play video" opens the video\'s page in the system browser; no frame of the platform is ever drawn', async () => {
    const fake = new FakeLauncher()
    window.__TANVO_IPC__ = fake.bridge()
    const { container } = render(<VideoEmbed block={{ youtubeId: 'dQw4w9WgXcQ', view: 'plain' }} />)
    expect(container.innerHTML).not.toMatch(/youtube(-nocookie)?\.com/)
    expect(Number(screenOf(container).style.getPropertyValue('--pb-ar'))).toBeCloseTo(16 / 9)
    await userEvent.click(screen.getByRole('button', { name: 'Play video' }))
    await vi.waitFor(() => expect(fake.opened).toEqual(['https://www.youtube.com/watch?v=dQw4w9WgXcQ']))
    expect(container.querySelector('iframe')).toBeNull()
    expect(screen.getByRole('button', { name: 'Play video' })).toBeInTheDocument()
    fake.close()
  })

  it('an id with characters outside the 11 safe ones draws nothing', () => {
    const { container } = render(<VideoEmbed block={{ youtubeId: 'dQw4w9"gXcQ', view: 'plain' }} />)
    expect(container.innerHTML).toBe('')
  })
})
