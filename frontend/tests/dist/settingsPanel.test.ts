// The settings panel in the built page under the launcher's policy, signed in to the devstack's demo account: a
// settings file that cannot be opened, saving to the real file, and removing all local data, whose sign-out ends
// the application shell while the removal still runs.
import { readFileSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { expect, it } from 'vitest'
import type { openApp } from '../rig/browser'
import { devstackSession } from '../rig/session'
import { useAppSuite } from '../rig/suite'

const suite = useAppSuite({ devstack: true, signIn: true })

async function open(settings: Record<string, unknown> | string = {}, script: NonNullable<Parameters<typeof openApp>[2]>['script'] = {}) {
  // A session of its own: removing all data signs out and so revokes it, and a revoked session ends at start.
  const root = suite.root({ settings: typeof settings === 'string' ? {} : settings, session: await devstackSession(suite.devstack.backend) })
  if (typeof settings === 'string') writeFileSync(path.join(root, 'data', 'settings.json'), settings)
  const app = await suite.open({ root, devstack: suite.devstack, script })
  await app.page.getByRole('button', { name: 'Settings' }).click()
  return { a: app, panel: app.page.getByRole('dialog', { name: 'Settings' }) }
}

it('a settings file that cannot be opened disables its five controls and is reported as an unhandled rejection', async () => {
  const { a, panel } = await open('{ not json')
  await panel.getByRole('switch', { name: 'Start at login' }).and(a.page.locator(':enabled')).waitFor()
  for (const name of ['Install launcher updates automatically', 'Auto-update tools', 'Send error reports to Tanvo']) {
    expect(await panel.getByRole('switch', { name }).isDisabled(), name).toBe(true)
  }
  expect(await panel.getByRole('textbox', { name: 'Install location' }).isDisabled()).toBe(true)
  expect(await panel.getByRole('button', { name: 'Browse…' }).isDisabled()).toBe(true)
  expect(await panel.getByRole('switch', { name: 'Reduce visual effects' }).isEnabled()).toBe(true)
  await expect.poll(() => a.clientLog.map((r) => (r.body as { message: string }).message).some((m) => m.startsWith('Unhandled Promise Rejection: '))).toBe(true)
})

it('switches and the install location are saved to settings.json key by key', async () => {
  const { a, panel } = await open({ parentalLock: 'kept as it is' })
  const field = panel.getByRole('textbox', { name: 'Install location' })
  await field.and(a.page.locator(':enabled')).waitFor()
  expect(await field.getAttribute('placeholder')).toBe(path.join(a.fake.root, 'local', 'tools'))
  await field.fill('/mnt/games')
  await panel.getByRole('switch', { name: 'Auto-update tools' }).click()
  await panel.getByRole('switch', { name: 'Send error reports to Tanvo' }).click()
  const file = () => JSON.parse(readFileSync(path.join(a.fake.dataDir, 'settings.json'), 'utf8')) as Record<string, unknown>
  await expect.poll(file).toEqual({ parentalLock: 'kept as it is', install_path: '/mnt/games', autoUpdateTools: true, sendErrorReports: false })
})

it('removing all data with a path left: the list and "Close launcher" stay shown after the sign-out', async () => {
  const { a, panel } = await open({}, { remove_local_data: ['/home/u/.local/share/tanvo/logs: busy'] })
  const section = panel.getByRole('region', { name: 'Remove all data' })
  await section.getByRole('button', { name: 'Remove all data' }).click()
  await section.getByText('Remove all data and apps from this computer?').waitFor()
  await section.getByRole('button', { name: 'Remove all data' }).click()
  const layer = a.page.getByRole('alertdialog', { name: 'Remove all data' })
  await layer.getByText('Some files could not be removed. Close the launcher and delete them by hand:').waitFor()
  await layer.getByText('/home/u/.local/share/tanvo/logs: busy').waitFor()
  // The session went: behind the layer the sign-in screen is shown.
  await a.page.getByText('Sign in with your Tanvo account.').waitFor()
  expect(JSON.parse(readFileSync(path.join(a.fake.dataDir, 'auth.json'), 'utf8'))).toEqual({})
  const order = a.fake.calls.map((c) => c.cmd).filter((c) => /sql\|(load|close)|clear_all_browsing_data|autostart\|disable|remove_local_data/.test(c))
  expect(order.slice(-5)).toEqual(['plugin:sql|load', 'plugin:sql|close', 'plugin:webview|clear_all_browsing_data', 'plugin:autostart|disable', 'remove_local_data'])
  expect(a.fake.callsOf('plugin:process|exit')).toEqual([])
  await layer.getByRole('button', { name: 'Close launcher' }).click()
  await expect.poll(() => a.fake.callsOf('plugin:process|exit').map((c) => c.args)).toEqual([{ code: 0 }])
})

it('removing all data where everything went ends the launcher with status 0', async () => {
  const { a, panel } = await open({}, { remove_local_data: [] })
  const section = panel.getByRole('region', { name: 'Remove all data' })
  await section.getByRole('button', { name: 'Remove all data' }).click()
  await section.getByRole('button', { name: 'Remove all data' }).click()
  await expect.poll(() => a.fake.callsOf('plugin:process|exit').map((c) => c.args)).toEqual([{ code: 0 }])
  expect(await a.page.evaluate(() => localStorage.length)).toBe(0)
})
