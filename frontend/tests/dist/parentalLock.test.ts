// The parental lock through its settings section in Chromium: turned on, it survives a restart locked; turning
// it off needs the PIN; the settings file holds only the hash and the salt.
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { expect, it } from 'vitest'
import type { AppPage } from '../rig/browser'
import { useAppSuite } from '../rig/suite'

const suite = useAppSuite({
  devstack: true,
  signIn: true,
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
