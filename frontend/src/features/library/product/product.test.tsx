import { act, fireEvent, render, screen, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeLauncher } from '../../../../tests/rig/fakeLauncher'
import { WEB_ORIGIN } from '../../../lib/settings'
import { CartStore } from '../../account'
import type { ToolRecord } from '../../catalogue'
import { InstallsStore } from '../stores/installs'
import type { InstallEntry } from '../types'
import { EffectsStore, PanelStore, RouteStore, hashPin, ParentalLockStore } from '../../shell/stores'
import { ProductDetailPage } from './components/ProductDetailPage'
import { EuResponsibleNote } from './components/pieces'
import { ageRatingInfo, reportRatingUrl, reviewScoreText, safeWebsite, togglesCinema, versionDate, type AgeRatingFields } from './product'
import { installRecord } from '../../../testing/installRecord'

// The page's two catalogue queries, set per test.
const q = vi.hoisted(() => ({
  tool: { data: undefined as unknown, loading: true, error: null as string | null, reload: () => {} },
  owns: { data: undefined as boolean | undefined, loading: true, error: null as string | null, reload: () => {} },
}))
const ownsAsked = vi.hoisted(() => [] as string[])
vi.mock('../../catalogue/api/hooks', () => ({
  useToolBySlug: () => q.tool,
  useOwnsTool: (id: string) => {
    ownsAsked.push(id)
    return q.owns
  },
}))
// No hosted backend here: the page's queries are stubbed above and the cart store's add is replaced per test.
vi.mock('../../account/client/backendClient', () => ({
  getAccessToken: async () => 'access-1',
  authHeaders: async () => ({ Authorization: 'Bearer access-1' }),
}))
// The installation itself has its own tests; here only what the card asks for.
const startInstall = vi.hoisted(() => vi.fn<(id: string, title: string, version: string) => Promise<never>>(() => new Promise<never>(() => {})))
vi.mock('../api/actions', async (original) => ({ ...(await original<typeof import('../api/actions')>()), startInstall }))

const maker = (extra: Partial<NonNullable<ToolRecord['users']>> = {}): NonNullable<ToolRecord['users']> => ({
  username: 'mira',
  avatar_url: null,
  manufacturer_name: null,
  manufacturer_website: null,
  manufacturer_outside_eu: null,
  ...extra,
})

function record(extra: Partial<ToolRecord> = {}): ToolRecord {
  return {
    id: 'pixel-forge',
    title: 'Pixel Forge',
    slug: 'pixel-forge',
    description: 'Draw sprites.',
    long_description: '<p>Sprites, frame by frame.</p>',
    categories: ['creative'],
    price_eur: 19.5,
    sale_price_eur: null,
    sale_ends_at: null,
    sale_reference_price_eur: null,
    platforms: ['linux', 'windows'],
    tags: [],
    version: '1.2.0',
    system_requirements: null,
    review_score: null,
    purchase_count: 3,
    cover_url: 'https://m.example/cover.png',
    cover_meta: null,
    logo_url: null,
    age_rating: null,
    age_rating_source: null,
    age_rating_reasons: null,
    age_rating_questionnaire: null,
    security_updates_until: null,
    safety_notes: null,
    page_blocks: null,
    tool_media: [],
    users: maker(),
    tool_versions: [],
    ...extra,
  }
}

let fake: FakeLauncher

function show(tool: ToolRecord, owns: { data?: boolean; loading?: boolean; error?: string | null } = { data: false, loading: false }) {
  q.tool = { data: tool, loading: false, error: null, reload: () => {} }
  q.owns = { data: owns.data, loading: owns.loading ?? false, error: owns.error ?? null, reload: vi.fn() }
  return render(<ProductDetailPage slug={tool.slug} />)
}

const card = () => screen.getByRole('region', { name: 'Get this tool' })
const cinemaButton = () => screen.getByRole('button', { name: 'Cinema mode' })
const flush = () => act(() => new Promise((r) => setTimeout(r, 0)))

beforeEach(() => {
  fake = new FakeLauncher()
  window.__TANVO_IPC__ = fake.bridge()
  EffectsStore.setState({ ready: true, prefers: true })
  ParentalLockStore.setState({ ready: true, config: null, unlocked: false })
  InstallsStore.setState({ entries: new Map(), manifests: new Map(), running: new Map() })
  PanelStore.setState({ open: null })
  RouteStore.setState({ route: { id: 'detail', slug: 'pixel-forge', from: 'discover' } })
})
afterEach(() => {
  fake.close()
  startInstall.mockClear()
})

describe('ageRatingInfo', () => {
  const cases: Array<[string, AgeRatingFields, ReturnType<typeof ageRatingInfo>]> = [
    ['no rating', { age_rating: null, age_rating_source: 'usk' }, null],
    [
      'rating 0 without a questionnaire',
      { age_rating: 0 },
      { badge: '0+', label: 'Age rating 0: general, no restricted content (rated by Tanvo as the seller)', reasons: '', descriptors: [] },
    ],
    ['an unknown source', { age_rating: 12, age_rating_source: 'esrb' }, { badge: '12+', label: 'Age rating 12 (rated by Tanvo as the seller)', reasons: '', descriptors: [] }],
    ['a name of the object prototype as source', { age_rating: 12, age_rating_source: 'toString' }, { badge: '12+', label: 'Age rating 12 (rated by Tanvo as the seller)', reasons: '', descriptors: [] }],
    ['USK', { age_rating: 6, age_rating_source: 'usk' }, { badge: '6+', label: 'Age rating 6 (USK)', reasons: '', descriptors: [] }],
    ['PEGI', { age_rating: 16, age_rating_source: 'pegi', age_rating_reasons: 'Violence' }, { badge: '16+', label: 'Age rating 16 (PEGI)', reasons: 'Violence', descriptors: [] }],
    [
      'IARC with the questionnaire in table order, only true answers',
      { age_rating: 12, age_rating_source: 'iarc', age_rating_questionnaire: { purchases: true, contact: 'yes', gambling: true } },
      {
        badge: '12+',
        label: 'Age rating 12 (IARC)',
        reasons: '',
        descriptors: ['Gambling, simulated gambling or loot boxes', 'Purchases inside the software or game'],
      },
    ],
    ['reasons stored as a list', { age_rating: 16, age_rating_reasons: ['Horror', ' ', 'Violence', 3] }, { badge: '16+', label: 'Age rating 16 (rated by Tanvo as the seller)', reasons: 'Horror, Violence', descriptors: [] }],
    ['a questionnaire that is a list', { age_rating: 0, age_rating_questionnaire: [true, true] }, { badge: '0+', label: 'Age rating 0: general, no restricted content (rated by Tanvo as the seller)', reasons: '', descriptors: [] }],
  ]
  it.each(cases)('%s', (_name, tool, expected) => {
    expect(ageRatingInfo(tool)).toEqual(expected)
  })
})

describe('small rules', () => {
  it.each<[number | null | undefined, string | null]>([
    [null, null],
    [undefined, null],
    [0, null],
    [-1, null],
    [Number.NaN, null],
    [4.46, '4.5 ★'],
    [5, '5.0 ★'],
    [0.04, '0.0 ★'],
  ])('review score %s reads %s', (score, text) => {
    expect(reviewScoreText(score)).toBe(text)
  })

  it.each<[string | null, string | null]>([
    ['https://mira.example/about', 'https://mira.example/about'],
    ['HTTP://Mira.Example', 'http://mira.example/'],
    ['javascript:alert(1)', null],
    ['file:///etc/passwd', null],
    ['mailto:mira@example.test', null],
    ['tanvo://cart', null],
    ['mira.example', null],
    ['', null],
    [null, null],
  ])('maker website %s opens as %s', (url, opened) => {
    expect(safeWebsite(url)).toBe(opened)
  })

  it('the report address encodes the slug as one path piece', () => {
    expect(reportRatingUrl('a b/c?d#e', 'https://tanvo.test')).toBe('https://tanvo.test/tools/a%20b%2Fc%3Fd%23e#report-rating')
  })

  it('version dates are British English with the full month name', () => {
    expect(versionDate('2026-03-05T12:00:00Z')).toBe('5 March 2026')
    expect(versionDate('not a date')).toBe('not a date')
  })

  const input = document.createElement('input')
  const area = document.createElement('textarea')
  const editable = document.createElement('div')
  editable.setAttribute('contenteditable', 'true')
  const insideEditable = document.createElement('span')
  editable.append(insideEditable)
  const notEditable = document.createElement('div')
  notEditable.setAttribute('contenteditable', 'false')
  const key = (k: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean }> = {}, target: EventTarget | null = document.body) => ({
    key: k,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    ...mods,
    target,
  })
  it.each<[string, ReturnType<typeof key>, boolean]>([
    ['t on the page', key('t'), true],
    ['T on the page', key('T'), true],
    ['Ctrl+T', key('t', { ctrlKey: true }), false],
    ['Meta+t', key('t', { metaKey: true }), false],
    ['Alt+t', key('t', { altKey: true }), false],
    ['another key', key('y'), false],
    ['t in an input', key('t', {}, input), false],
    ['t in a text area', key('t', {}, area), false],
    ['t in editable content', key('t', {}, insideEditable), false],
    ['t in content marked not editable', key('t', {}, notEditable), true],
  ])('%s toggles cinema mode: %s', (_name, event, toggles) => {
    expect(togglesCinema(event)).toBe(toggles)
  })
})

describe('the page', () => {
  it('a failed query shows "Tool not found" with the error text; loading shows nothing but Back', () => {
    q.tool = { data: undefined, loading: false, error: 'JSON object requested, multiple (or no) rows returned', reload: () => {} }
    const { unmount } = render(<ProductDetailPage slug="nope" />)
    expect(screen.getByText('Tool not found')).toBeInTheDocument()
    expect(screen.getByText('JSON object requested, multiple (or no) rows returned')).toBeInTheDocument()
    unmount()
    q.tool = { data: undefined, loading: true, error: null, reload: () => {} }
    render(<ProductDetailPage slug="nope" />)
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Back'])
  })

  it('Back returns to the route it came from, and to the store without one', async () => {
    const { unmount } = render(<ProductDetailPage slug="x" from="library" />)
    await userEvent.click(screen.getByRole('button', { name: 'Back' }))
    expect(RouteStore.getState().route).toEqual({ id: 'library' })
    unmount()
    render(<ProductDetailPage slug="x" />)
    await userEvent.click(screen.getByRole('button', { name: 'Back' }))
    expect(RouteStore.getState().route).toEqual({ id: 'store' })
  })

  it('header: category, title, short description, rating line, score and maker', async () => {
    show(
      record({
        categories: ['music', 'creative'],
        review_score: 4.46,
        age_rating: 12,
        age_rating_source: 'pegi',
        age_rating_reasons: 'Mild violence',
        age_rating_questionnaire: { contact: true },
        slug: 'pixel forge',
        users: maker({ manufacturer_name: 'Mira Hoffmann' }),
      }),
    )
    expect(screen.getByText('music')).toBeInTheDocument()
    expect(screen.getByRole('heading', { level: 1, name: 'Pixel Forge' })).toBeInTheDocument()
    expect(screen.getByText('Draw sprites.')).toBeInTheDocument()
    expect(screen.getByText('12+')).toBeInTheDocument()
    expect(screen.getByText('12+').parentElement!.textContent).toBe(
      '12+Age rating 12 (PEGI) · Mild violence · Users can chat with or contact other users Report a wrong rating',
    )
    expect(screen.getByText('4.5 ★')).toBeInTheDocument()
    expect(screen.getByText('by Mira Hoffmann')).toBeInTheDocument()
    await userEvent.click(screen.getByRole('button', { name: 'Report a wrong rating' }))
    await flush()
    expect(fake.opened).toEqual([`${WEB_ORIGIN}/tools/pixel%20forge#report-rating`])
  })

  it('a tool rated 0 reads as general; a score of 0 shows no score', () => {
    show(record({ age_rating: 0, review_score: 0 }))
    expect(screen.getByText('0+').parentElement!.textContent).toBe('0+Age rating 0: general, no restricted content (rated by Tanvo as the seller) Report a wrong rating')
    expect(screen.queryByText(/★/)).toBeNull()
  })

  it('without a manufacturer name: "by <username>" and no Developer or Publisher rows', () => {
    show(record({ users: maker({ manufacturer_website: 'https://mira.example', manufacturer_outside_eu: true }) }))
    expect(screen.getByText('by mira')).toBeInTheDocument()
    const details = screen.getByRole('region', { name: 'Details' })
    expect(within(details).queryByText('Developer')).toBeNull()
    expect(within(details).queryByText('Publisher')).toBeNull()
    expect(screen.queryByText(/responsible person/i)).toBeNull()
  })

  const websites: Array<[string, string | null, string | null]> = [
    ['https', 'https://mira.example/studio', 'https://mira.example/studio'],
    ['http', 'http://mira.example', 'http://mira.example/'],
    ['javascript', 'javascript:alert(document.domain)', null],
    ['file', 'file:///etc/passwd', null],
    ['no scheme', 'mira.example', null],
    ['none', null, null],
  ]
  it.each(websites)('maker website (%s): the name is a button only for a web address, which is what opens', async (_n, website, opened) => {
    show(record({ users: maker({ manufacturer_name: 'Mira Hoffmann', manufacturer_website: website }) }))
    const details = screen.getByRole('region', { name: 'Details' })
    for (const label of ['Developer', 'Publisher']) {
      const row = within(details).getByText(label).parentElement!
      expect(row.textContent).toBe(`${label}Mira Hoffmann`)
      expect(within(row).queryAllByRole('button').length).toBe(opened ? 1 : 0)
    }
    if (opened) {
      await userEvent.click(within(details).getAllByRole('button', { name: 'Mira Hoffmann' })[0]!)
      await flush()
      expect(fake.opened).toEqual([opened])
    }
    expect(fake.callsOf('plugin:opener|open_url').length).toBe(opened ? 1 : 0)
  })

  it('details: version, platforms, and size and installed version once installed', () => {
    InstallsStore.setState({ manifests: new Map([['pixel-forge', installRecord('pixel-forge', '1.1.0', 1610612736)]]) })
    show(record(), { data: true })
    const rows = within(screen.getByRole('region', { name: 'Details' }))
      .getAllByRole('term')
      .map((t) => `${t.textContent}=${t.nextElementSibling!.textContent}`)
    expect(rows).toEqual(['Version=v1.2.0', 'Runs on=LinuxWindows', 'Size=1.50 GB', 'Installed=v1.1.0'])
    expect(screen.getByRole('list', { name: 'Linux, Windows' })).toBeInTheDocument()
  })

  it('details of a tool that is not installed and names no version or platform: no rows', () => {
    show(record({ version: null, platforms: [] }))
    expect(within(screen.getByRole('region', { name: 'Details' })).queryAllByRole('term')).toEqual([])
  })

  it.each<[string, Partial<ToolRecord>, string]>([
    ['paid without a date', { price_eur: 5 }, 'The manufacturer has not stated how long security updates are provided.'],
    ['free without a date', { price_eur: 0 }, 'This free tool comes without a commitment to security updates.'],
    ['a date far ahead', { price_eur: 5, security_updates_until: '2099-01-31' }, 'Security updates until 31 January 2099, as stated by the manufacturer.'],
  ])('security updates, %s', (_n, extra, text) => {
    show(record(extra))
    const section = within(screen.getByRole('region', { name: 'Security updates' }))
    expect(section.getAllByRole('listitem').map((li) => li.textContent)).toEqual([text])
    expect(
      section.getByText('The statutory warranty for defects applies to every purchase. If the software has a defect, contact Tanvo as the seller.'),
    ).toBeInTheDocument()
  })

  it('the responsible person in the EU for a maker outside the EU, by the label of the day', () => {
    const outside = maker({ manufacturer_name: 'Kofi Mensah', manufacturer_outside_eu: true })
    const { unmount } = render(<EuResponsibleNote maker={outside} now={new Date('2027-12-10T23:59:59.999Z')} />)
    expect(screen.getByText('Responsible person in the EU: Tanvo GmbH, Friedrichstraße 68, 10117 Berlin, Germany, support@tanvo.app.')).toBeInTheDocument()
    unmount()
    render(<EuResponsibleNote maker={outside} now={new Date('2027-12-11T00:00:00Z')} />)
    expect(screen.getByText(/^Importer and responsible person in the EU: Tanvo GmbH, /)).toBeInTheDocument()
  })

  it('a maker inside the EU has no responsible-person note', () => {
    render(<EuResponsibleNote maker={maker({ manufacturer_name: 'Lena Brandt' })} />)
    expect(document.body.textContent).toBe('')
  })

  it("What's new: one version has no button; three offer the older two, and hide them again", async () => {
    const v = (version: string, created_at: string, notes: string | null = null) => ({ version, created_at, notes })
    const { unmount } = show(record({ tool_versions: [v('1.0.0', '2026-03-05T12:00:00Z')] }))
    const section = () => within(screen.getByRole('region', { name: "What's new" }))
    expect(section().getAllByRole('listitem').map((li) => li.textContent)).toEqual(['v1.0.0 5 March 2026'])
    expect(section().queryByRole('button')).toBeNull()
    unmount()

    show(
      record({
        tool_versions: [
          v('1.2.0', '2026-11-20T12:00:00Z', '# Big\n- **faster** start\n<b>not bold</b>'),
          v('1.1.0', '2026-06-01T12:00:00Z', 'Fixes'),
          v('1.0.0', '2026-03-05T12:00:00Z'),
        ],
      }),
    )
    const first = section().getByText('v1.2.0').closest('li')!
    expect(within(first).getByRole('heading', { level: 3, name: 'Big' })).toBeInTheDocument()
    expect(within(first).getByText('faster').tagName).toBe('STRONG')
    expect(within(first).getByText('<b>not bold</b>')).toBeInTheDocument()
    expect(section().queryByText('v1.1.0')).toBeNull()
    await userEvent.click(section().getByRole('button', { name: 'Older versions (2)' }))
    expect(section().getByText('v1.1.0')).toBeInTheDocument()
    expect(section().getByText('v1.0.0')).toBeInTheDocument()
    await userEvent.click(section().getByRole('button', { name: 'Hide older versions' }))
    expect(section().queryByText('v1.0.0')).toBeNull()
  })

  it('system requirements and safety notes are text with their line breaks, never HTML', () => {
    show(record({ system_requirements: '<b>Linux</b>\n  4 GB RAM', safety_notes: 'Flashing lights.\n<img src=x onerror=alert(1)>' }))
    const req = within(screen.getByRole('region', { name: 'System requirements' })).getByText(/Linux/)
    expect(req.textContent).toBe('<b>Linux</b>\n  4 GB RAM')
    expect(req.className).toContain('whitespace-pre-wrap')
    expect(screen.getByRole('heading', { name: 'Warnings and safety information' })).toBeInTheDocument()
    expect(screen.getByText(/Flashing lights\./).textContent).toBe('Flashing lights.\n<img src=x onerror=alert(1)>')
    expect(document.querySelector('b, img[src="x"]')).toBeNull()
  })

  it.each<[string, unknown]>([
    ['blank', '  \n '],
    ['not a text', { os: 'linux' }],
    ['absent', null],
  ])('system requirements that are %s show no section', (_n, value) => {
    show(record({ system_requirements: value }))
    expect(screen.queryByRole('region', { name: 'System requirements' })).toBeNull()
  })
})

describe('age limit', () => {
  const salt = '0b5f8f0e-4b7c-4a55-9a3e-1f2d3c4b5a69'
  beforeEach(async () => {
    ParentalLockStore.setState({ ready: true, config: { pinHash: await hashPin('2468', salt), salt, maxAge: 12 }, unlocked: false })
  })

  it('a tool without a rating is shown under a limit of 12', () => {
    show(record({ age_rating: null }))
    expect(screen.getByRole('heading', { level: 1, name: 'Pixel Forge' })).toBeInTheDocument()
  })

  it('a tool rated 16 under a limit of 12: a wrong PIN keeps the text, the right one shows the tool', async () => {
    show(record({ age_rating: 16 }))
    expect(screen.getByRole('heading', { name: 'This game is rated 16' })).toBeInTheDocument()
    expect(
      screen.getByText('Parental controls on this computer hide games rated above 12. Enter the PIN to show it until the launcher restarts.'),
    ).toBeInTheDocument()
    expect(screen.queryByRole('heading', { name: 'Pixel Forge' })).toBeNull()
    expect(screen.queryByRole('region', { name: 'Get this tool' })).toBeNull()
    const field = screen.getByLabelText('PIN')
    expect(field).toHaveAttribute('type', 'password')
    expect(field).toHaveAttribute('inputmode', 'numeric')
    expect(field).toHaveAttribute('maxlength', '8')
    expect(field).toHaveAttribute('autocomplete', 'off')
    expect(field).toHaveAttribute('placeholder', 'PIN')

    await userEvent.type(field, '1357')
    // One PIN check at a time: "Unlock" is busy until the check has answered, so a second click sends nothing.
    const unlock = screen.getByRole('button', { name: 'Unlock' })
    const check = vi.spyOn(crypto.subtle, 'deriveBits')
    await userEvent.dblClick(unlock)
    expect(unlock).toHaveAttribute('aria-busy', 'true')
    expect(await screen.findByRole('alert')).toHaveTextContent('Wrong PIN.')
    expect(unlock).not.toHaveAttribute('aria-busy')
    expect(check).toHaveBeenCalledTimes(1)
    check.mockRestore()
    expect(field).toHaveValue('1357')
    expect(ParentalLockStore.getState().unlocked).toBe(false)

    await userEvent.clear(field)
    await userEvent.type(field, '2468')
    await userEvent.click(screen.getByRole('button', { name: 'Unlock' }))
    expect(await screen.findByRole('heading', { level: 1, name: 'Pixel Forge' })).toBeInTheDocument()
    expect(ParentalLockStore.getState().unlocked).toBe(true)
  })

  it('while the lock has not loaded, only tools rated 0 are shown (limit 0)', () => {
    ParentalLockStore.setState({ ready: false, config: null, unlocked: false })
    show(record({ age_rating: 6 }))
    expect(screen.getByRole('heading', { name: 'This game is rated 6' })).toBeInTheDocument()
    expect(screen.getByText(/hide games rated above 0\./)).toBeInTheDocument()
  })
})

describe('cinema mode', () => {
  it('"t" and "T" flip it, Ctrl+T and Alt+t do not; the gallery button flips it too', async () => {
    show(record())
    expect(cinemaButton()).toHaveAttribute('aria-pressed', 'false')
    fireEvent.keyDown(document.body, { key: 't' })
    expect(cinemaButton()).toHaveAttribute('aria-pressed', 'true')
    fireEvent.keyDown(document.body, { key: 't', ctrlKey: true })
    fireEvent.keyDown(document.body, { key: 't', altKey: true })
    fireEvent.keyDown(document.body, { key: 'T', metaKey: true })
    expect(cinemaButton()).toHaveAttribute('aria-pressed', 'true')
    fireEvent.keyDown(document.body, { key: 'T', shiftKey: true })
    expect(cinemaButton()).toHaveAttribute('aria-pressed', 'false')
    await userEvent.click(cinemaButton())
    expect(cinemaButton()).toHaveAttribute('aria-pressed', 'true')
    expect(screen.getByText('Draw sprites.').className).toContain('max-w-[60ch]')
  })

  it('leaving the page removes the key listener', () => {
    const remove = vi.spyOn(window, 'removeEventListener')
    const { unmount } = show(record())
    unmount()
    expect(remove.mock.calls.map((c) => c[0])).toEqual(expect.arrayContaining(['keydown', 'focus']))
  })
})

describe('purchase card', () => {
  const entry = (state: InstallEntry['state']): InstallEntry => ({ toolId: 'pixel-forge', toolTitle: 'Pixel Forge', version: '1.2.0', state, downloaded: 512, total: 1024, speedBps: 0 })
  const installedAs = (version: string) => ({ manifests: new Map([['pixel-forge', installRecord('pixel-forge', version, 10)]]) })
  type Case = [string, { owns: Parameters<typeof show>[1]; installs?: Partial<ReturnType<typeof InstallsStore.getState>>; tool?: Partial<ToolRecord> }, string[]]
  const cases: Case[] = [
    ['ownership still loading', { owns: { loading: true } }, []],
    ['not owned', { owns: { data: false } }, ['Add to cart']],
    ['ownership query failed', { owns: { error: 'network down' } }, ['Add to cart']],
    ['owned, not installed', { owns: { data: true } }, ['Install', 'Support']],
    ['owned, installed, up to date', { owns: { data: true }, installs: installedAs('1.2.0') }, ['Launch', 'Reinstall', 'Uninstall', 'Support']],
    ['owned, installed, older', { owns: { data: true }, installs: installedAs('1.1.9') }, ['Launch', 'Update to v1.2.0', 'Uninstall', 'Support']],
    ['owned, installed, no catalogue version', { owns: { data: true }, installs: installedAs('1.1.9'), tool: { version: null } }, ['Launch', 'Reinstall', 'Uninstall', 'Support']],
    [
      'owned and running',
      { owns: { data: true }, installs: { ...installedAs('1.2.0'), running: new Map([['pixel-forge', true]]) } },
      ['Running', 'Reinstall', 'Uninstall', 'Support'],
    ],
    ['downloading', { owns: { data: true }, installs: { entries: new Map([['pixel-forge', entry('running')]]) } }, ['Cancel']],
    ['queued, even before ownership is known', { owns: { data: false }, installs: { entries: new Map([['pixel-forge', entry('queued')]]) } }, ['Cancel']],
  ]
  it.each(cases)('%s', (_n, { owns, installs, tool }, buttons) => {
    if (installs) InstallsStore.setState(installs)
    show(record(tool), owns)
    expect(within(card()).queryAllByRole('button').map((b) => b.textContent)).toEqual(buttons)
    const owned = owns?.data === true && !installs?.entries
    expect(within(card()).queryByText('You own this tool') !== null).toBe(owned)
  })

  it('the placeholder pulses while ownership loads', () => {
    show(record(), { loading: true })
    expect(card().querySelector('.animate-pulse')).not.toBeNull()
  })

  it('not owned shows the effective price with the reference price struck through', () => {
    show(record({ price_eur: 20, sale_price_eur: 15, sale_reference_price_eur: 18 }))
    expect(card().textContent).toContain('18.00 €15.00 €incl. VAT')
  })

  it('a running tool cannot be launched again', () => {
    InstallsStore.setState({ ...installedAs('1.2.0'), running: new Map([['pixel-forge', true]]) })
    show(record(), { data: true })
    expect(within(card()).getByRole('button', { name: 'Running' })).toBeDisabled()
  })

  it('downloading shows the progress line', () => {
    InstallsStore.setState({ entries: new Map([['pixel-forge', entry('running')]]) })
    show(record(), { data: true })
    expect(within(card()).getByText('Downloading')).toBeInTheDocument()
    expect(within(card()).getByText('50%')).toBeInTheDocument()
  })

  it.each<[string | null, string]>([
    ['1.2.0', '1.2.0'],
    [null, 'latest'],
  ])('Install of catalogue version %s installs %s', async (version, asked) => {
    show(record({ version }), { data: true })
    await userEvent.click(within(card()).getByRole('button', { name: 'Install' }))
    expect(startInstall.mock.calls).toEqual([['pixel-forge', 'Pixel Forge', asked]])
  })

  it('Update and Reinstall run the same installation', async () => {
    InstallsStore.setState(installedAs('1.0.0'))
    show(record(), { data: true })
    await userEvent.click(within(card()).getByRole('button', { name: 'Update to v1.2.0' }))
    expect(startInstall.mock.calls).toEqual([['pixel-forge', 'Pixel Forge', '1.2.0']])
  })

  it('Uninstall asks first; Support opens the creator messages of this tool', async () => {
    InstallsStore.setState({ manifests: new Map([['pixel forge/1', installRecord('pixel forge/1', '1.2.0', 10)]]) })
    show(record({ id: 'pixel forge/1' }), { data: true })
    await userEvent.click(within(card()).getByRole('button', { name: 'Uninstall' }))
    expect(within(card()).getByText('Uninstall "Pixel Forge"?')).toBeInTheDocument()
    await userEvent.click(within(card()).getByRole('button', { name: 'Support' }))
    await flush()
    expect(fake.opened).toEqual([`${WEB_ORIGIN}/dashboard/messages?tool=pixel%20forge%2F1`])
  })

  it('Add to cart adds the tool, reads "Adding…" meanwhile, then opens the cart panel', async () => {
    let done: () => void = () => {}
    const add = vi.fn(() => new Promise<void>((r) => (done = r)))
    CartStore.setState({ add })
    show(record())
    await userEvent.click(within(card()).getByRole('button', { name: 'Add to cart' }))
    const busy = within(card()).getByRole('button', { name: 'Adding…' })
    expect(busy).toBeDisabled()
    fireEvent.click(busy)
    expect(add.mock.calls).toEqual([['pixel-forge']])
    expect(PanelStore.getState().open).toBeNull()
    await act(async () => done())
    expect(PanelStore.getState().open).toBe('cart')
    expect(within(card()).getByRole('button', { name: 'Add to cart' })).toBeEnabled()
  })

  it('a refused add shows its text under the card and opens nothing; the next press clears it', async () => {
    const add = vi.fn().mockRejectedValueOnce(new Error('Already in your library')).mockReturnValueOnce(new Promise(() => {}))
    CartStore.setState({ add })
    show(record())
    await userEvent.click(within(card()).getByRole('button', { name: 'Add to cart' }))
    expect(await within(card()).findByRole('alert')).toHaveTextContent('Already in your library')
    expect(PanelStore.getState().open).toBeNull()
    await userEvent.click(within(card()).getByRole('button', { name: 'Add to cart' }))
    expect(within(card()).queryByRole('alert')).toBeNull()
  })

  it('ownership is asked for the tool id from the start, so the cached owned ids can answer first', () => {
    ownsAsked.length = 0
    q.tool = { data: undefined, loading: true, error: null, reload: () => {} }
    const { rerender } = render(<ProductDetailPage slug="pixel-forge" />)
    q.tool = { data: record(), loading: false, error: null, reload: () => {} }
    rerender(<ProductDetailPage slug="pixel-forge" />)
    expect(new Set(ownsAsked)).toEqual(new Set(['pixel-forge']))
  })

  it('ownership is asked again when the window gains focus', () => {
    show(record())
    const reload = q.owns.reload as ReturnType<typeof vi.fn>
    fireEvent.focus(window)
    expect(reload).toHaveBeenCalledTimes(1)
  })
})
