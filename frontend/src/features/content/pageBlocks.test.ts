import { describe, expect, it } from 'vitest'
import { normalizePageBlocks, resolvePageBlocks, videoIdOf, type ToolMedia } from './pageBlocks'
import { sanitizeDescription } from './richText'

const text = (n: number) => ({ type: 'text', html: `<p>t${n}</p>` })
const image = (fields: Record<string, unknown>) => normalizePageBlocks([{ type: 'image', mediaIds: ['a'], ...fields }])[0]

describe('normalizePageBlocks', () => {
  it.each([null, undefined, 'x', 5, { type: 'text', html: '<p>x</p>' }])('%j is no blocks', (value) => {
    expect(normalizePageBlocks(value)).toEqual([])
  })

  it('45 valid text blocks keep 40; invalid entries among them do not count', () => {
    const blocks = normalizePageBlocks(Array.from({ length: 45 }, (_, i) => text(i)))
    expect(blocks).toHaveLength(40)
    expect(blocks[39]).toEqual({ type: 'text', html: '<p>t39</p>' })
    const mixed = [null, 'x', { type: 'nope' }, { type: 'text', html: '  ' }, ...Array.from({ length: 45 }, (_, i) => text(i))]
    expect(normalizePageBlocks(mixed)).toHaveLength(40)
  })

  it('only the first clip and the first description block stay', () => {
    const blocks = normalizePageBlocks([
      { type: 'clip', mediaId: 'c1' },
      { type: 'description' },
      { type: 'clip', mediaId: 'c2' },
      { type: 'description' },
    ])
    expect(blocks).toEqual([{ type: 'clip', mediaId: 'c1', view: 'plain', playback: 'autoplay' }, { type: 'description' }])
  })

  const entries: Array<[string, unknown, Record<string, unknown> | undefined]> = [
    ['text is sanitised', { type: 'text', html: '<p onclick="x()">a<script>b</script></p>' }, { type: 'text', html: '<p>a</p>' }],
    ['text that sanitises to blank', { type: 'text', html: '<img src=x>' }, undefined],
    ['text html not a text', { type: 'text', html: 5 }, undefined],
    ['unknown type', { type: 'gallery' }, undefined],
    ['image without ids', { type: 'image', mediaIds: 'a' }, undefined],
    ['image with only non-text ids', { type: 'image', mediaIds: [1, null] }, undefined],
    [
      'image defaults',
      { type: 'image', mediaIds: ['a', 2, 'b'] },
      { type: 'image', mediaIds: ['a', 'b'], view: 'plain', aspect: '16:9', fit: 'cover', zoom: 1, focal: { x: 0.5, y: 0.5 } },
    ],
    ['video from a bare id', { type: 'video', youtubeId: 'dQw4w9WgXcQ', view: 'laptop' }, { type: 'video', youtubeId: 'dQw4w9WgXcQ', view: 'laptop' }],
    ['video: url when youtubeId is null', { type: 'video', youtubeId: null, url: 'https://youtu.be/dQw4w9WgXcQ' }, { type: 'video', youtubeId: 'dQw4w9WgXcQ', view: 'plain' }],
    ['video: a present but bad youtubeId wins over url', { type: 'video', youtubeId: 'short', url: 'dQw4w9WgXcQ' }, undefined],
    ['video: youtubeUrl last', { type: 'video', youtubeUrl: 'https://www.youtube.com/watch?v=dQw4w9WgXcQ', view: 'slides' }, { type: 'video', youtubeId: 'dQw4w9WgXcQ', view: 'plain' }],
    ['video without id', { type: 'video' }, undefined],
    ['clip with empty id', { type: 'clip', mediaId: '' }, undefined],
    ['clip with numeric id', { type: 'clip', mediaId: 3 }, undefined],
    ['clip click', { type: 'clip', mediaId: 'c', view: 'iphone', playback: 'click' }, { type: 'clip', mediaId: 'c', view: 'iphone', playback: 'click' }],
    ['clip unknown view and playback', { type: 'clip', mediaId: 'c', view: 'carousel', playback: 'loop' }, { type: 'clip', mediaId: 'c', view: 'plain', playback: 'autoplay' }],
    ['mediaText', { type: 'mediaText', mediaId: 'm', html: '<p class="is-lead x">a</p>', imageSide: 'right' }, { type: 'mediaText', mediaId: 'm', html: '<p class="is-lead">a</p>', imageSide: 'right' }],
    ['mediaText side defaults left', { type: 'mediaText', mediaId: 'm', html: '<p>a</p>', imageSide: 'top' }, { type: 'mediaText', mediaId: 'm', html: '<p>a</p>', imageSide: 'left' }],
    ['mediaText blank html', { type: 'mediaText', mediaId: 'm', html: ' ' }, undefined],
    ['mediaText without id', { type: 'mediaText', html: '<p>a</p>' }, undefined],
    ['features none left', { type: 'features', items: [{ title: '  ', text: '\n\t' }, 5, null] }, undefined],
    ['features not a list', { type: 'features', items: { title: 'x' } }, undefined],
  ]
  it.each(entries)('%s', (_name, entry, block) => {
    expect(normalizePageBlocks([entry])[0]).toEqual(block)
  })

  it('an image block with 15 ids keeps the first 12', () => {
    const ids = Array.from({ length: 15 }, (_, i) => `m${i}`)
    expect(image({ mediaIds: ids })).toMatchObject({ mediaIds: ids.slice(0, 12) })
  })

  const fields: Array<[Record<string, unknown>, Record<string, unknown>]> = [
    [{ view: 'mosaic' }, { view: 'plain' }],
    [{ view: 'carousel' }, { view: 'carousel' }],
    [{ view: 'tablet' }, { view: 'tablet' }],
    [{ aspect: '3:2' }, { aspect: '16:10' }],
    [{ aspect: '21:9' }, { aspect: '16:9' }],
    [{ aspect: '3:4' }, { aspect: '4:5' }],
    [{ aspect: '2:1' }, { aspect: '16:9' }],
    [{ aspect: '9:16' }, { aspect: '9:16' }],
    [{ aspect: 'constructor' }, { aspect: '16:9' }],
    [{ fit: 'contain' }, { fit: 'contain' }],
    [{ fit: 'fill' }, { fit: 'cover' }],
    [{ zoom: 5 }, { zoom: 3 }],
    [{ zoom: 0.2 }, { zoom: 1 }],
    [{ zoom: 'abc' }, { zoom: 1 }],
    [{ zoom: '2.5' }, { zoom: 2.5 }],
    [{ zoom: Infinity }, { zoom: 1 }],
    [{ zoom: '' }, { zoom: 1 }],
    [{ zoom: null }, { zoom: 1 }],
    [{ focal: { x: -1, y: '0.25' } }, { focal: { x: 0, y: 0.25 } }],
    [{ focal: { x: 2, y: 'top' } }, { focal: { x: 1, y: 0.5 } }],
    [{ focal: 'center' }, { focal: { x: 0.5, y: 0.5 } }],
    [{ focal: { x: true, y: [] } }, { focal: { x: 0.5, y: 0.5 } }],
  ]
  it.each(fields)('image %j', (given, expected) => {
    expect(image(given)).toMatchObject(expected)
  })

  it('features: plain text, white space collapsed, cut to 80 and 300, first 6', () => {
    const items = [
      { title: '<b>Fast</b>  &amp;\n light', text: 'a&nbsp;&nbsp;b' },
      { title: 'x'.repeat(100), text: 'y'.repeat(400) },
      { title: '   ', text: '   ' },
      { title: 7, text: 'only text' },
      'not an object',
      ...Array.from({ length: 6 }, (_, i) => ({ title: `t${i}` })),
    ]
    const block = normalizePageBlocks([{ type: 'features', items }])[0]
    expect(block).toEqual({
      type: 'features',
      items: [
        { title: 'Fast & light', text: 'a b' },
        { title: 'x'.repeat(80), text: 'y'.repeat(300) },
        { title: '', text: 'only text' },
        { title: 't0', text: '' },
        { title: 't1', text: '' },
        { title: 't2', text: '' },
      ],
    })
  })
})

describe('videoIdOf', () => {
  const id = 'dQw4w9WgXcQ'
  const cases: Array<[unknown, string | null]> = [
    [id, id],
    [`  ${id}\n`, id],
    [`https://www.youtube.com/watch?v=${id}`, id],
    [`https://www.youtube.com/watch?feature=share&v=${id}&t=10`, id],
    [`https://youtu.be/${id}?si=abc`, id],
    [`https://www.youtube.com/embed/${id}`, id],
    [`https://www.youtube-nocookie.com/embed/${id}?autoplay=1`, id],
    [`https://youtube.com/shorts/${id}`, id],
    [`https://www.youtube.com/live/${id}?feature=x`, id],
    ['dQw4w9WgXc', null],
    ['dQw4w9WgXcQQ', null],
    ['dQw4w9"gXcQ', null],
    [`https://youtu.be/dQw4w9"><b>`, null],
    [`https://www.youtube.com/watch?v=dQw4w9WgX`, null],
    ['https://example.com/video', null],
    ['', null],
    ['   ', null],
    [42, null],
    [null, null],
  ]
  it.each(cases)('%j', (value, result) => {
    expect(videoIdOf(value)).toBe(result)
  })
})

describe('resolvePageBlocks', () => {
  const media: ToolMedia[] = [
    { id: 's1', url: 'https://media.example/s1.png', type: 'screenshot', sort_order: 1, has_audio: false },
    { id: 's2', url: 'https://media.example/s2.png', type: 'screenshot', sort_order: 0, has_audio: false },
    { id: 'c1', url: 'https://media.example/c1.mp4', type: 'clip', sort_order: 0, has_audio: true },
  ]
  const description = sanitizeDescription('<p>Long</p>')

  it('looks up media, drops what is missing and keeps media-text text without its image', () => {
    const blocks = normalizePageBlocks([
      { type: 'image', mediaIds: ['gone', 's2', 's1'], view: 'slides' },
      { type: 'image', mediaIds: ['gone'] },
      { type: 'clip', mediaId: 's1' },
      { type: 'mediaText', mediaId: 'gone', html: '<p>alone</p>' },
      { type: 'mediaText', mediaId: 's1', html: '<p>beside</p>', imageSide: 'right' },
      { type: 'description' },
      { type: 'video', youtubeId: 'dQw4w9WgXcQ', view: 'iphone' },
    ])
    expect(resolvePageBlocks(blocks, media, 'poster.png', description)).toEqual([
      {
        kind: 'image',
        view: 'slides',
        aspect: '16:9',
        fit: 'cover',
        zoom: 1,
        focal: { x: 0.5, y: 0.5 },
        images: ['https://media.example/s2.png', 'https://media.example/s1.png'],
      },
      { kind: 'text', html: '<p>alone</p>' },
      { kind: 'mediaText', url: 'https://media.example/s1.png', html: '<p>beside</p>', imageSide: 'right' },
      { kind: 'text', html: '<p>Long</p>' },
      { kind: 'video', view: 'iphone', id: 'dQw4w9WgXcQ' },
    ])
  })

  it('a clip resolves only to a clip entry, with the poster and its audio flag', () => {
    const blocks = normalizePageBlocks([{ type: 'clip', mediaId: 'c1', playback: 'click' }])
    expect(resolvePageBlocks(blocks, media, 'poster.png', null)).toEqual([
      { kind: 'clip', url: 'https://media.example/c1.mp4', view: 'plain', playback: 'click', poster: 'poster.png', hasAudio: true },
    ])
  })

  it('a description block without a description gives nothing', () => {
    expect(resolvePageBlocks(normalizePageBlocks([{ type: 'description' }]), media, null, null)).toEqual([])
  })

  it('numeric media ids match their text form', () => {
    const blocks = normalizePageBlocks([{ type: 'image', mediaIds: ['7'] }])
    expect(resolvePageBlocks(blocks, [{ id: 7, url: 'u7', type: 'screenshot' }], null, null)).toMatchObject([{ images: ['u7'] }])
  })
})
