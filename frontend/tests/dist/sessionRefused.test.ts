// A stored session that the hosted backend refuses ends on this device: the sign-in screen shows "Session
// expired"; one that the backend merely cannot be reached for stays, with the application shown.
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { describe, expect, it } from 'vitest'
import { storedSession } from '../rig/session'
import { useAppSuite } from '../rig/suite'

const suite = useAppSuite({ devstack: true, unroute: true, offsiteAllowed: () => true })

describe('a stored session at start', () => {
  it('refused by the backend (unknown to it, its refresh refused too): signed out, "Session expired" on the sign-in screen', async () => {
    const a = await suite.open({ root: suite.root({ session: storedSession() }), devstack: suite.devstack })
    await a.page.getByText('Sign in with your Tanvo account.').waitFor()
    await a.page.getByRole('alert').filter({ hasText: 'Session expired. Please sign in again.' }).waitFor()
    const auth = JSON.parse(readFileSync(path.join(a.fake.dataDir, 'auth.json'), 'utf8')) as Record<string, unknown>
    expect(auth).not.toHaveProperty('session')
    expect(await a.page.evaluate(() => localStorage.getItem('tanvo-session-cache'))).toBeNull()
  })

  it('while the backend cannot be reached: the session stays and the application is shown', async () => {
    const a = await suite.open({
      root: suite.root({ session: storedSession() }),
      devstack: suite.devstack,
      beforeLoad: async (page) => void (await page.route(/\/auth\/v1\//, (r) => r.abort("connectionrefused"))),
    })
    await a.page.getByRole('button', { name: 'Settings' }).waitFor()
    await expect.poll(() => a.page.evaluate(() => performance.getEntriesByType('resource').filter((e) => e.name.includes('/auth/v1/user')).length)).toBeGreaterThan(0)
    await a.page.waitForTimeout(1000)
    expect(await a.page.getByText('Sign in with your Tanvo account.').count()).toBe(0)
    const auth = JSON.parse(readFileSync(path.join(a.fake.dataDir, 'auth.json'), 'utf8')) as Record<string, unknown>
    expect(auth).toHaveProperty('session')
  })
})
