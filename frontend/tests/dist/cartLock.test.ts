// The parental lock covers the cart: an item rated above the limit is not shown and nothing is ordered while it
// is in the cart, and the header's badge does not count it; without the lock the same cart can be ordered.
import { webcrypto } from 'node:crypto'
import { beforeEach, expect, it } from 'vitest'
import { devstackTables, toolRow, useAppSuite } from '../rig/suite'

const suite = useAppSuite({ devstack: true, signIn: true, unroute: true })
const session = () => suite.session as { user: { id: string } }

async function cartControl(name: string, body: unknown = {}) {
  await fetch(`${suite.devstack.api}/__control/cart/${name}`, { method: 'POST', body: JSON.stringify(body) })
}

/** A lock as turning it on stores it. */
async function storedLock(pin: string, maxAge: number) {
  const salt = '0b6f3c9e-8d21-4a57-9e4c-2f7d1a6b5c30'
  const key = await webcrypto.subtle.importKey('raw', new TextEncoder().encode(pin), 'PBKDF2', false, ['deriveBits'])
  const bits = await webcrypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: new TextEncoder().encode(salt), iterations: 100_000 }, key, 256)
  return { pinHash: Buffer.from(bits).toString('hex'), salt, maxAge }
}

const tool = (id: string, title: string, age_rating: number) =>
  toolRow(0, { id, title, slug: id, description: null, categories: ['game'], age_rating, created_at: '2026-11-01T00:00:00.000Z' })
const item = (tool_id: string, title: string) => ({ tool_id, title, slug: tool_id, cover_url: null, price_eur: 0, original_price_eur: null, no_update_commitment: false })

beforeEach(async () => {
  await cartControl('reset')
  await devstackTables(suite.devstack, 'reset')
  await devstackTables(suite.devstack, 'seed', { tools: [tool('kid-game', 'Kid Game', 6), tool('teen-game', 'Teen Game', 16)] })
  await cartControl('seed', { userId: session().user.id, items: [item('kid-game', 'Kid Game'), item('teen-game', 'Teen Game')] })
})

it.each([
  ['locked at 12', true],
  ['off', false],
])('a cart with tools rated 6 and 16, the lock %s', async (_name, locked) => {
  const settings = locked ? { parentalLock: await storedLock('2468', 12) } : {}
  const a = await suite.open({ root: suite.root({ settings, session: session() }), devstack: suite.devstack })
  const orders: string[] = []
  a.page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/cart/claim')) orders.push(r.url())
  })
  // The header's badge counts what the panel shows.
  const cartButton = a.page.getByRole('button', { name: locked ? /^Cart, 1 item(?!s)/ : /^Cart, 2 items/ })
  await cartButton.click()
  const panel = a.page.getByRole('complementary', { name: 'Cart' })
  await panel.getByRole('link', { name: 'Kid Game' }).or(panel.getByText('Kid Game')).first().waitFor()
  expect(await panel.getByText('Teen Game').count()).toBe(locked ? 0 : 1)
  expect(await panel.getByRole('note').count()).toBe(locked ? 1 : 0)
  expect(await cartButton.count()).toBe(1)
  if (locked) {
    // The way on is the lock's own setting, not the hidden tool's page, which cannot be reached from here.
    expect(await panel.getByRole('note').textContent()).toContain('Parental controls hide one item in your cart. Nothing can be ordered while it is in it: turn the lock off with the PIN in Settings, under Parental controls.')
    expect(await panel.getByRole('note').getByRole('button', { name: 'Open Settings' }).count()).toBe(1)
  }
  for (const box of await panel.getByRole('checkbox').all()) await box.check()
  const button = panel.getByRole('button', { name: 'Get for free' })
  expect(await button.isEnabled()).toBe(!locked)
  if (locked) {
    await button.click({ force: true })
    await a.page.waitForTimeout(300)
    expect(orders).toEqual([])
  }
})
