// A stored session that the hosted backend refuses ends on this device: the sign-in screen shows "Session
// expired"; one that the backend merely cannot be reached for stays, with the application shown.
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Route } from 'playwright-core'
import { devstackSession, storedSession } from '../rig/session'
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

describe('a session the backend stops accepting while the launcher runs', () => {
  const signInText = 'Sign in with your Tanvo account.'
  const storedAuth = (dataDir: string) => JSON.parse(readFileSync(path.join(dataDir, 'auth.json'), 'utf8')) as Record<string, unknown>

  /** Signed in with a real session and on the store, with the start check answered. */
  async function onTheStore() {
    const a = await suite.open({ root: suite.root({ session: await devstackSession(suite.devstack.backend) }), devstack: suite.devstack })
    await a.page.getByRole('button', { name: 'Settings' }).waitFor()
    await expect.poll(() => a.page.evaluate(() => performance.getEntriesByType('resource').filter((e) => e.name.includes('/auth/v1/user')).length)).toBeGreaterThan(0)
    await a.page.waitForTimeout(300)
    expect(await a.page.getByText(signInText).count()).toBe(0)
    return a
  }

  it('the backend forgets its sessions: the next request ends the session, "Session expired" on the sign-in screen', async () => {
    const a = await onTheStore()
    await suite.devstack.control('forget')
    await a.page.getByRole('navigation', { name: 'Areas' }).getByRole('button', { name: 'Library' }).click()
    await a.page.getByText(signInText).waitFor()
    await a.page.getByRole('alert').filter({ hasText: 'Session expired. Please sign in again.' }).waitFor()
    expect(storedAuth(a.fake.dataDir)).not.toHaveProperty('session')
    expect(await a.page.evaluate(() => localStorage.getItem('tanvo-session-cache'))).toBeNull()
  })

  // What the backend cannot be asked, or fails to answer, says nothing about the session.
  it.each([
    ['the backend cannot be reached at all', false, (r: Route) => r.abort('connectionrefused')],
    ['a refused request, the refresh gets no answer', true, (r: Route) => (r.request().url().includes('grant_type=refresh_token') ? r.abort('connectionrefused') : r.fallback())],
    ['a refused request, the refresh answers 503', true, (r: Route) => (r.request().url().includes('grant_type=refresh_token') ? r.fulfill({ status: 503, body: 'unavailable' }) : r.fallback())],
  ])('%s: the session stays', async (_name, forget, handler) => {
    const a = await onTheStore()
    await a.page.route(/\/(auth|rest)\/v1\//, handler)
    if (forget) await suite.devstack.control('forget')
    const refused: string[] = []
    const refreshes: string[] = []
    a.page.on('response', (r) => void (r.status() === 401 && refused.push(r.url())))
    a.page.on('request', (r) => void (r.url().includes('grant_type=refresh_token') && refreshes.push(r.url())))
    await a.page.getByRole('navigation', { name: 'Areas' }).getByRole('button', { name: 'Library' }).click()
    await a.page.waitForTimeout(1500)
    expect(await a.page.getByText(signInText).count()).toBe(0)
    expect(await a.page.getByRole('button', { name: 'Settings' }).count()).toBe(1)
    expect(storedAuth(a.fake.dataDir)).toHaveProperty('session')
    if (forget) {
      expect(refused.length, 'a request was refused').toBeGreaterThan(0)
      expect(refreshes.length, 'a refresh was tried').toBeGreaterThan(0)
    }
  })
})
