import { render, screen, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeLauncher } from '../../../../tests/rig/fakeLauncher'
import { EffectsStore } from '../../shell/stores'
import type { ToolRecord } from '../../catalogue'
import type { ToolMedia } from '../pageBlocks'
import { galleryItems, MediaGallery, thumbnailColumns } from './MediaGallery'
import { posterOf, ProductDescription, type ProductContent } from './ProductDescription'
import { SafetyNotes } from './SafetyNotes'

const media: ToolMedia[] = [
  { id: 's1', url: 'https://m.example/s1.png', type: 'screenshot', sort_order: 2 },
  { id: 'c1', url: 'https://m.example/c1.mp4', type: 'clip', sort_order: 0, has_audio: true },
  { id: 's2', url: 'https://m.example/s2.png', type: 'screenshot', sort_order: 1 },
  { id: 's3', url: 'https://m.example/cover.png', type: 'screenshot' },
]

beforeEach(() => EffectsStore.setState({ ready: true, prefers: true }))

describe('ProductDescription', () => {
  let fake: FakeLauncher
  beforeEach(() => {
    fake = new FakeLauncher()
    window.__TANVO_IPC__ = fake.bridge()
  })
  afterEach(() => fake.close())

  it('page blocks win; a description block places the sanitised long description', () => {
    render(
      <ProductDescription
        tool={{
          page_blocks: [{ type: 'text', html: '<h2>Intro</h2>' }, { type: 'description' }],
          long_description: '<p>Long <img src=x onerror="alert(1)"></p>',
          description: 'Short',
          tool_media: media,
        }}
      />,
    )
    expect(screen.getByRole('heading', { name: 'Intro' })).toBeInTheDocument()
    expect(screen.getByText('Long')).toBeInTheDocument()
    expect(document.querySelector('img')).toBeNull()
    expect(screen.queryByText('Short')).toBeNull()
  })

  const fallbacks: Array<[string, Record<string, unknown>, string]> = [
    ['malformed blocks fall back to the long description', { page_blocks: 'nope', long_description: '<p>Long text</p>', description: 'Short' }, 'Long text'],
    ['blocks that resolve to nothing fall back too', { page_blocks: [{ type: 'clip', mediaId: 's1' }], long_description: '<p>Long text</p>' }, 'Long text'],
    ['a long description that sanitises to nothing shows the short one', { long_description: '<script>x</script>', description: 'Short' }, 'Short'],
    ['no long description shows the short one', { description: 'Short' }, 'Short'],
    ['nothing at all', {}, 'No description provided.'],
  ]
  it.each(fallbacks)('%s', (_name, tool, text) => {
    render(<ProductDescription tool={tool} />)
    expect(screen.getByText(text).closest('.long-desc')).not.toBeNull()
  })

  it('a link in the description opens in the system browser, never inside the webview', async () => {
    render(<ProductDescription tool={{ long_description: '<p><a href="https://example.com/?a=1&amp;b=2">Site</a> <a href="/local">Local</a></p>' }} />)
    await userEvent.click(screen.getByRole('link', { name: 'Site' }))
    await userEvent.click(screen.getByText('Local'))
    await new Promise((r) => setTimeout(r, 0))
    expect(fake.opened).toEqual(['https://example.com/?a=1&b=2'])
  })

  it('image blocks: a plain frame of the first image named by position, opening the lightbox', async () => {
    render(
      <ProductDescription
        tool={{
          tool_media: media,
          page_blocks: [{ type: 'text', html: '<p>x</p>' }, { type: 'image', mediaIds: ['s2', 's1'], view: 'mosaic', zoom: 2 }],
        }}
      />,
    )
    const img = screen.getByRole('img', { name: 'Image 2' })
    expect(img.getAttribute('src')).toBe('https://m.example/s2.png')
    expect(img.style.transform).toBe('scale(2)')
    await userEvent.click(screen.getByRole('button', { name: 'Open fullscreen view' }))
    const viewer = screen.getByRole('dialog', { name: 'Image viewer' })
    expect(within(viewer).getByRole('img', { name: 'Image 1' }).getAttribute('src')).toBe('https://m.example/s2.png')
    expect(within(viewer).queryByRole('button', { name: 'Next image' })).toBeNull()
  })

  it('media-text opens its one image; features show title and text; the clip is framed with its poster', async () => {
    render(
      <ProductDescription
        tool={{
          cover_url: 'https://m.example/cover.png',
          tool_media: media,
          page_blocks: [
            { type: 'mediaText', mediaId: 's1', html: '<p>Beside</p>', imageSide: 'right' },
            { type: 'features', items: [{ title: 'Fast', text: 'Very' }, { title: '', text: 'Only text' }] },
            { type: 'clip', mediaId: 'c1', view: 'iphone' },
          ],
        }}
      />,
    )
    await userEvent.click(screen.getByRole('button', { name: 'Open image' }))
    expect(within(screen.getByRole('dialog', { name: 'Image viewer' })).getByRole('img').getAttribute('src')).toBe('https://m.example/s1.png')
    expect(screen.getByRole('heading', { level: 3, name: 'Fast' })).toBeInTheDocument()
    expect(screen.getAllByRole('heading', { level: 3 })).toHaveLength(1)
    expect(screen.getByText('Only text')).toBeInTheDocument()
    const grid = document.querySelector('[data-block="features"]')!
    expect(grid.className).not.toContain('grid-cols-3')
    const clip = screen.getByLabelText('Preview clip') as HTMLVideoElement
    expect(clip.getAttribute('poster')).toBe('https://m.example/cover.png')
    expect(clip.closest('.pb-device')).toHaveClass('pb-iphone')
  })

  it('features of 3 items get the third column; 2 and 4 do not', () => {
    const features = (n: number) => {
      const { container, unmount } = render(
        <ProductDescription tool={{ page_blocks: [{ type: 'features', items: Array.from({ length: n }, (_, i) => ({ title: `t${i}` })) }] }} />,
      )
      const three = container.querySelector('[data-block="features"]')!.className.includes('grid-cols-3')
      unmount()
      return three
    }
    expect([1, 2, 3, 4, 5, 6].map(features)).toEqual([true, false, true, false, true, true])
  })

  it('the poster is the cover, else the first screenshot in the order given', () => {
    expect(posterOf({ cover_url: 'c.png', tool_media: media })).toBe('c.png')
    expect(posterOf({ tool_media: media })).toBe('https://m.example/s1.png')
    expect(posterOf({ tool_media: [] })).toBeNull()
  })
})

describe('MediaGallery', () => {
  const columns: Array<[number, number]> = [
    [2, 6],
    [3, 6],
    [8, 8],
    [9, 6],
    [12, 6],
    [16, 8],
    [17, 6],
    [24, 8],
  ]
  it.each(columns)('%d items: %d columns', (count, c) => {
    expect(thumbnailColumns(count)).toBe(c)
  })

  it('orders clip, cover, then screenshots by sort order without the cover', () => {
    expect(galleryItems(media, 'https://m.example/cover.png').map((i) => i.url)).toEqual([
      'https://m.example/c1.mp4',
      'https://m.example/cover.png',
      'https://m.example/s2.png',
      'https://m.example/s1.png',
    ])
  })

  it('labels thumbnails, selects one on press and shows it on the stage', async () => {
    render(<MediaGallery title="Pixel Pad" media={media} coverUrl="https://m.example/cover.png" cinema={false} onToggleCinema={() => {}} />)
    const thumbs = ['Preview clip', 'Cover image', 'Screenshot 1', 'Screenshot 2']
    for (const name of thumbs) expect(screen.getByRole('button', { name })).toBeInTheDocument()
    expect(screen.getByRole('button', { name: 'Preview clip' })).toHaveAttribute('aria-current', 'true')
    expect(screen.getByLabelText('Pixel Pad preview clip')).toBeInTheDocument()
    await userEvent.click(screen.getByRole('button', { name: 'Screenshot 2' }))
    expect(screen.getByRole('img', { name: 'Pixel Pad screenshot' }).getAttribute('src')).toBe('https://m.example/s1.png')
    expect(screen.getByRole('button', { name: 'Screenshot 2' })).toHaveAttribute('aria-current', 'true')
    await userEvent.click(screen.getByRole('button', { name: 'Cover image' }))
    expect(screen.getByRole('img', { name: 'Pixel Pad cover image' })).toBeInTheDocument()
  })

  it('the cinema button shows the mode and calls the toggle', async () => {
    const toggle = vi.fn()
    const { rerender } = render(<MediaGallery title="T" media={[]} coverUrl="c.png" cinema={false} onToggleCinema={toggle} />)
    const button = screen.getByRole('button', { name: 'Cinema mode' })
    expect(button).toHaveAttribute('aria-pressed', 'false')
    expect(button).toHaveAttribute('title', 'Cinema mode (T)')
    await userEvent.click(button)
    expect(toggle).toHaveBeenCalledOnce()
    rerender(<MediaGallery title="T" media={[]} coverUrl="c.png" cinema onToggleCinema={toggle} />)
    expect(screen.getByRole('button', { name: 'Cinema mode' })).toHaveAttribute('aria-pressed', 'true')
    // One item: no thumbnails.
    expect(screen.getAllByRole('button')).toHaveLength(1)
  })

  it('draws nothing without media or cover', () => {
    const { container } = render(<MediaGallery title="T" media={[]} cinema={false} onToggleCinema={() => {}} />)
    expect(container.innerHTML).toBe('')
  })
})

// The product page hands its catalogue record over as it is (checked by the type check).
const recordFits = (record: ToolRecord): ProductContent => record
void recordFits

describe('SafetyNotes', () => {
  it.each(['', null, undefined, 5, ['x'], { text: 'x' }])('nothing for %j', (notes) => {
    const { container } = render(<SafetyNotes notes={notes} />)
    expect(container.innerHTML).toBe('')
  })

  it('shows the notes as text with their line breaks', () => {
    render(<SafetyNotes notes={'Flashing lights.\n<b>Not bold</b>'} />)
    expect(screen.getByRole('heading', { name: 'Warnings and safety information' })).toBeInTheDocument()
    const notes = screen.getByText(/Flashing lights/)
    expect(notes.textContent).toBe('Flashing lights.\n<b>Not bold</b>')
    expect(notes.querySelector('b')).toBeNull()
    expect(notes).toHaveClass('whitespace-pre-line')
  })
})
