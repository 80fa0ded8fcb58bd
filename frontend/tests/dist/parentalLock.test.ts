// The parental lock through its settings section in Chromium: turned on, it survives a restart locked; turning
// it off needs the PIN; the settings file holds only the hash and the salt; the PIN at a product page lifts the
// limit until "Lock again" or the next start.
import { webcrypto } from 'node:crypto'
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { expect, it } from 'vitest'
// @ts-expect-error the devstack is plain JavaScript without typings
import { DEMO_CATALOGUE } from '../../../devstack/lib/demo-catalogue.js'
import type { AppPage } from '../rig/browser'
import { devstackTables, useAppSuite } from '../rig/suite'
import { DEMO_USER } from '../rig/devstackAccount'
import { devstackSession } from '../rig/session'

const suite = useAppSuite({
  devstack: true,
  signIn: true,
  // The demo catalogue holds "Dungeon of Dusk", rated 16, above the limit of 12 used below.
  setup: (devstack) => devstackTables(devstack, 'seed', DEMO_CATALOGUE),
  beforeClose: (app) => {
    // The stored session's tokens never reach the launcher's log or an error report.
    const tokens = suite.session as { access_token: string; refresh_token: string }
    const written = JSON.stringify(app.clientLog) + JSON.stringify(app.fake.logs)
    expect(written.includes(tokens.access_token) || written.includes(tokens.refresh_token), 'a token in logs or reports').toBe(false)
  },
})
const signedIn = () => suite.root({ session: suite.session })

const PIN = '2580'

async function openSettings(a: AppPage) {
  await a.page.getByRole('button', { name: 'Settings' }).click()
  return a.page.getByRole('dialog', { name: 'Settings' }).getByRole('region', { name: 'Parental controls' })
}

it('turned on, the lock is locked after a restart; a wrong PIN keeps it, the right one turns it off', async () => {
  const a = await suite.open({ root: signedIn(), devstack: suite.devstack })
  let section = await openSettings(a)
  await section.getByText('Hide games above an age rating on this computer. A PIN protects the setting.').waitFor()
  await section.getByRole('combobox', { name: 'Highest age rating shown' }).selectOption({ label: 'Up to 6' })
  await section.getByLabel('New PIN').fill(PIN)
  await section.getByLabel('Repeat PIN').fill(PIN)
  await section.getByRole('button', { name: 'Turn on' }).click()
  await section.getByText('Games rated above 6 are hidden in the store and in your library.').waitFor()

  const text = readFileSync(path.join(a.fake.dataDir, 'settings.json'), 'utf8')
  const stored = JSON.parse(text).parentalLock
  expect(Object.keys(stored).sort()).toEqual(['maxAge', 'pinHash', 'salt'])
  expect(stored.maxAge).toBe(6)
  expect(stored.pinHash).toMatch(/^[0-9a-f]{64}$/)
  expect(text).not.toContain(PIN)
  expect(a.fake.logs.map((l) => l.message).join('\n')).not.toContain(PIN)

  await a.page.reload()
  section = await openSettings(a)
  await section.getByText('Games rated above 6 are hidden in the store and in your library.').waitFor()
  expect(await section.getByText('On', { exact: true }).count()).toBe(1)

  await section.getByLabel('PIN', { exact: true }).fill('0000')
  await section.getByRole('button', { name: 'Turn off' }).click()
  await section.getByRole('alert').getByText('Wrong PIN.').waitFor()
  expect(JSON.parse(readFileSync(path.join(a.fake.dataDir, 'settings.json'), 'utf8')).parentalLock).toEqual(stored)

  await section.getByLabel('PIN', { exact: true }).fill(PIN)
  await section.getByRole('button', { name: 'Turn off' }).click()
  await section.getByText('Hide games above an age rating on this computer. A PIN protects the setting.').waitFor()
  expect(JSON.parse(readFileSync(path.join(a.fake.dataDir, 'settings.json'), 'utf8'))).not.toHaveProperty('parentalLock')
  expect(a.clientLog.map((r) => r.body.message).join('\n')).not.toContain(PIN)
})

it('different PINs are refused before anything is stored', async () => {
  const app = await suite.open({ root: signedIn(), devstack: suite.devstack })
  const section = await openSettings(app)
  await section.getByLabel('New PIN').fill('1234')
  await section.getByLabel('Repeat PIN').fill('1243')
  await section.getByRole('button', { name: 'Turn on' }).click()
  await section.getByRole('alert').getByText('The PINs do not match.').waitFor()
  expect(await section.getByLabel('New PIN').getAttribute('type')).toBe('password')
  await section.getByText(
    'Applies to this computer only. Parental control software such as JusProg cannot see inside the launcher, so set it here as well.',
  ).waitFor()
})

/** A lock as turning it on stores it, hashed here independently of the page. */
async function storedLock(pin: string, maxAge: number) {
  const salt = '0b6f3c9e-8d21-4a57-9e4c-2f7d1a6b5c30'
  const key = await webcrypto.subtle.importKey('raw', new TextEncoder().encode(pin), 'PBKDF2', false, ['deriveBits'])
  const bits = await webcrypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: new TextEncoder().encode(salt), iterations: 100_000 }, key, 256)
  return { pinHash: Buffer.from(bits).toString('hex'), salt, maxAge }
}

const LOCKED = 'Games rated above 12 are hidden in the store and in your library.'
const UNLOCKED = 'Unlocked until the launcher restarts. Games rated above 12 are visible.'

/** Opens the rated-16 tool's page the way a tanvo:// link does. */
async function openDungeon(a: AppPage) {
  await a.page.getByRole('navigation', { name: 'Areas' }).waitFor()
  await expect.poll(() => a.fake.listenerCount('deep-link://new-url')).toBeGreaterThan(0)
  await a.fake.emit('deep-link://new-url', ['tanvo://detail/dungeon-of-dusk'])
}
const prompt = (a: AppPage) => a.page.getByRole('heading', { name: 'This game is rated 16' })
const tool = (a: AppPage) => a.page.getByRole('heading', { level: 1, name: 'Dungeon of Dusk' })

const FOCUS = 'F\nFocus Timer\nFree'
const DUNGEON = 'D\nDungeon of Dusk\n9.99 € incl. VAT'
/** The search panel's entries for "short", which fits the rated-16 tool and one rated 0 (closed again afterwards). */
async function searchShort(a: AppPage, expected: string[]) {
  await a.page.keyboard.press('Control+k')
  const dialog = a.page.getByRole('dialog', { name: 'Search' })
  await dialog.getByRole('combobox', { name: 'Search' }).fill('short')
  await expect.poll(() => dialog.getByRole('option').allInnerTexts()).toEqual(expected)
  await a.page.keyboard.press('Escape')
  await expect.poll(() => dialog.count()).toBe(0)
}

// Both ways back to locked: the settings section's button, and a new start of the page, which never keeps an unlock.
const relocks: Array<[string, (a: AppPage) => Promise<void>]> = [
  [
    '"Lock again" in the settings',
    async (a) => {
      const section = await openSettings(a)
      await section.getByRole('button', { name: 'Lock again' }).click()
      await section.getByText(LOCKED, { exact: true }).waitFor()
      await a.page.keyboard.press('Escape')
      await expect.poll(() => a.page.getByRole('dialog', { name: 'Settings' }).count()).toBe(0)
    },
  ],
  [
    'the next start',
    async (a) => {
      await a.page.reload()
      await openDungeon(a)
    },
  ],
]
it.each(relocks)('the right PIN at a product page lifts the limit everywhere until %s', async (_name, relock) => {
  const lock = await storedLock(PIN, 12)
  const a = await suite.open({ root: suite.root({ session: suite.session, settings: { parentalLock: lock } }), devstack: suite.devstack })
  await openDungeon(a)
  await prompt(a).waitFor()
  await a.page.getByLabel('PIN', { exact: true }).fill(PIN)
  await a.page.getByRole('button', { name: 'Unlock' }).click()
  await tool(a).waitFor()
  expect(await prompt(a).count()).toBe(0)
  await searchShort(a, [FOCUS, DUNGEON])

  // Unlocked, the section offers only to lock again: turning the lock off needs it locked first.
  const section = await openSettings(a)
  await section.getByText(UNLOCKED, { exact: true }).waitFor()
  await section.getByRole('button', { name: 'Lock again' }).waitFor()
  expect(await section.getByText(LOCKED, { exact: true }).count()).toBe(0)
  expect(await section.getByText('On', { exact: true }).count()).toBe(0)
  expect(await section.getByLabel('PIN', { exact: true }).count()).toBe(0)
  expect(await section.getByRole('button', { name: 'Turn off' }).count()).toBe(0)
  await a.page.keyboard.press('Escape')
  await expect.poll(() => a.page.getByRole('dialog', { name: 'Settings' }).count()).toBe(0)
  // An unlock lives in this run only: nothing of it reaches the settings file.
  expect(JSON.parse(readFileSync(path.join(a.fake.dataDir, 'settings.json'), 'utf8'))).toEqual({ parentalLock: lock })

  await relock(a)
  await prompt(a).waitFor()
  expect(await tool(a).count()).toBe(0)
  await searchShort(a, [FOCUS])
  const again = await openSettings(a)
  await again.getByText(LOCKED, { exact: true }).waitFor()
  expect(await again.getByText('On', { exact: true }).count()).toBe(1)
  expect(await again.getByRole('button', { name: 'Lock again' }).count()).toBe(0)
  await again.getByRole('button', { name: 'Turn off' }).waitFor()
  expect(JSON.parse(readFileSync(path.join(a.fake.dataDir, 'settings.json'), 'utf8'))).toEqual({ parentalLock: lock })
})

it('a sign-out locks it again: after the next sign-in the game asks for the PIN once more', async () => {
  // A session of its own: signing out ends it at the devstack.
  const root = suite.root({ session: await devstackSession(suite.devstack.backend), settings: { parentalLock: await storedLock(PIN, 12) } })
  const a = await suite.open({ root, devstack: suite.devstack })
  await openDungeon(a)
  await a.page.getByLabel('PIN', { exact: true }).fill(PIN)
  await a.page.getByRole('button', { name: 'Unlock' }).click()
  await tool(a).waitFor()

  await a.page.getByRole('button', { name: 'Settings' }).click()
  await a.page.getByRole('dialog', { name: 'Settings' }).getByRole('button', { name: 'Sign out' }).click()
  await a.page.getByText('Sign in with your Tanvo account.').waitFor()
  await a.page.getByLabel('Email').fill(DEMO_USER.email)
  await a.page.getByLabel('Password', { exact: true }).fill(DEMO_USER.password)
  await a.page.getByRole('button', { name: 'Sign in', exact: true }).click()
  await openDungeon(a)
  await prompt(a).waitFor()
  expect(await tool(a).count()).toBe(0)
})
