// The catalogue in the built page under the launcher's policy, against the devstack's table interface: the
// signed-in user's name in the header and the tray, the owned-ids refresh at start-up, and the search panel's
// library and store groups. The tables never see a write.
import { beforeEach, describe, expect, it } from 'vitest'
import { useAppSuite } from '../rig/suite'
import { DEMO_USER } from '../rig/devstackAccount'

const DEMO_ID = '00000000-0000-4000-8000-00000000de00'
const CREATOR = 'c0000000-0000-4000-8000-000000000001'

async function tables<T = unknown>(name: string, body: unknown = {}): Promise<T> {
  const res = await fetch(`${suite.devstack.backend}/__control/tables/${name}`, { method: 'POST', body: JSON.stringify(body) })
  if (!res.ok) throw new Error(`tables ${name}: ${await res.text()}`)
  return (await res.json()) as T
}

/** A real session of the devstack's demo account, stored as the backend client keeps it. */
async function demoSession(): Promise<object> {
  const res = await fetch(`${suite.devstack.backend}/auth/v1/token?grant_type=password`, {
    method: 'POST',
    headers: { apikey: 'devstack-publishable-key', 'content-type': 'application/json' },
    body: JSON.stringify(DEMO_USER),
  })
  return (await res.json()) as object
}

const tool = (id: string, title: string, extra: Record<string, unknown> = {}) => ({
  id,
  creator_id: CREATOR,
  title,
  slug: id,
  description: `About ${title}`,
  categories: ['tool'],
  platforms: ['linux'],
  tags: [],
  price_eur: 12,
  review_score: 4,
  purchase_count: 10,
  cover_url: null,
  cover_meta: null,
  logo_url: null,
  age_rating: null,
  status: 'approved',
  unlisted_at: null,
  created_at: '2026-06-01T00:00:00.000Z',
  ...extra,
})

// A one-pixel PNG, so the search icon needs no server.
const LOGO = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII='

const suite = useAppSuite({ devstack: true, after: async () => expect(await tables('writes'), 'writes to the tables').toEqual([]) })

beforeEach(async () => {
  await tables('reset')
  await tables('seed', {
    users: [
      { id: DEMO_ID, username: 'jane', role: 'user', avatar_url: null },
      { id: CREATOR, username: 'mira', role: 'creator', avatar_url: null },
    ],
    tools: [
      tool('pixel-owned', 'Pixel Owned', { logo_url: LOGO }),
      tool('pixel-shop', 'Pixel Shop', { price_eur: 9.5, purchase_count: 50 }),
      tool('pixel-adult', 'Pixel Adult', { age_rating: 16 }),
      tool('other', 'Other Thing'),
    ],
    purchases: [{ id: 'p1', buyer_id: DEMO_ID, tool_id: 'pixel-owned', created_at: '2026-12-01T00:00:00Z', eur_paid: 12, active: true }],
  })
})

async function open(settings: Record<string, unknown> = {}) {
  const root = suite.root({ session: await demoSession(), settings })
  const app = await suite.open({ root, devstack: suite.devstack })
  await app.page.getByRole('button', { name: 'Settings' }).waitFor()
  return app
}

describe('shell', () => {
  it('shows the profile name on the account button and in the tray, and refreshes the owned ids', async () => {
    const { page, fake } = await open()
    await expect.poll(() => page.getByRole('button', { name: 'Account' }).getAttribute('title')).toBe('jane')
    await expect.poll(() => fake.callsOf('set_tray_user').at(-1)?.args).toEqual({ name: 'jane' })
    await expect.poll(() => page.evaluate(() => JSON.parse(localStorage.getItem('tanvo-owned-toolids') ?? 'null')?.ids)).toEqual(['pixel-owned'])
  })

  it('search: the library group holds owned tools, the store group the others with their price, the age limit applies', async () => {
    // A lock with a limit of 12: the tool rated 16 stays out of both groups.
    const { page } = await open({ parentalLock: { pinHash: '0'.repeat(64), salt: '00000000-0000-4000-8000-000000000000', maxAge: 12 } })
    await page.keyboard.press('Control+k')
    const dialog = page.getByRole('dialog', { name: 'Search' })
    await dialog.getByRole('combobox', { name: 'Search' }).fill('pixel')
    // Each tool shows its icon image: the logo, else the first letter of its title.
    await expect.poll(() => dialog.getByRole('option').allInnerTexts()).toEqual(['Pixel Owned\nLibrary', 'P\nPixel Shop\n9.50 € incl. VAT'])
    expect(await dialog.getByRole('option', { name: /Pixel Owned/ }).getByRole('img', { name: 'Pixel Owned' }).getAttribute('src')).toBe(LOGO)
    expect(await dialog.getByRole('option', { name: /Pixel Shop/ }).getByRole('img', { name: 'Pixel Shop' }).textContent()).toBe('P')
    await expect.poll(() => dialog.getByText('Your library').count()).toBe(1)
    await expect.poll(() => dialog.getByText('Store', { exact: true }).count()).toBe(1)
    await dialog.getByRole('option', { name: /Pixel Shop/ }).click()
    await expect.poll(() => page.getByRole('dialog', { name: 'Search' }).count()).toBe(0)
  })
})
