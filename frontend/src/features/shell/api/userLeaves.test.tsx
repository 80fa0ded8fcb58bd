// A user who signs out, or whose session another account takes over, leaves nothing to the next one: the device
// link goes back (also one whose pairing answers only afterwards), the parental lock locks again, the owned-tools
// record and the finished downloads go, and the door for e-mail sign-in links closes. Driven through the page's
// modules against a real devstack (two accounts of its hosted backend stand-in and its maker API) with the session
// watcher the session gate runs and the clean-up the gate starts.
import { readFileSync, rmSync } from 'node:fs'
import path from 'node:path'
import { renderHook } from '@testing-library/react'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { startDevstack, type Devstack } from '../../../../tests/rig/devstack'
import { DEMO_USER, devstackFetch, holdAnswers } from '../../../../tests/rig/devstackAccount'
import { FakeLauncher } from '../../../../tests/rig/fakeLauncher'
import { devstackSession, launcherRoot } from '../../../../tests/rig/session'
import { quietBackendClient } from '../../../testing/backendClient'
import { InstallsStore, resetInstallsForTests } from '../../library/stores'
import { ParentalLockStore, effectiveAgeLimit } from '../stores/parentalLock'

await quietBackendClient()
const account = await import('../../account')
const { isOwnedCached, writeOwnedIds } = await import('../../catalogue')
const { watchUserLeaves } = await import('./userLeaves')

const OTHER = { email: 'other@tanvo.test', password: 'other-password' }
let ds: Devstack
let fake: FakeLauncher
let stopWatching = () => {}
let unmountWatcher = () => {}

beforeAll(async () => {
  ds = await startDevstack()
  await ds.control('user', OTHER)
}, 30_000)
afterAll(() => ds?.stop())

beforeEach(async () => {
  vi.stubGlobal('fetch', devstackFetch(ds))
  account.resetSessionUserForTests()
  account.resetDeviceForTests()
  resetInstallsForTests()
  localStorage.clear()
  await ds.control('reset')
  // Signed in as the demo account, not yet paired.
  fake = new FakeLauncher({ root: launcherRoot({ session: await devstackSession(ds.backend), device: {} }) })
  window.__TANVO_IPC__ = fake.bridge()
  stopWatching = watchUserLeaves()
})
afterEach(async () => {
  unmountWatcher()
  stopWatching()
  await account.backendClient.auth.signOut({ scope: 'local' }).catch(() => {})
  vi.unstubAllGlobals()
  fake.close()
  rmSync(fake.root, { recursive: true, force: true })
})

/** The session watcher as the session gate runs it. */
function startWatcher() {
  const { result, unmount } = renderHook(() => account.useSessionWatcher())
  unmountWatcher = unmount
  return result
}
/** The watcher, once it has taken the stored session. */
async function watch() {
  const result = startWatcher()
  await vi.waitFor(() => expect(result.current).toMatchObject({ user: { id: expect.any(String) } }))
}
const linked = () => ds.control<Array<{ userId: string }>>('devices')
const storedDevice = () => JSON.parse(readFileSync(path.join(fake.dataDir, 'device.json'), 'utf8') || '{}') as Record<string, unknown>
const signInOther = () => account.backendClient.auth.signInWithPassword(OTHER)
const demoId = '00000000-0000-4000-8000-00000000de00'

// The two ways a user goes: a sign-out, and another account taking over the session. `meanwhile` runs once the
// change is under way (a sign-out waits for a pairing in flight, so the held answer comes while it runs).
const leaves: Array<[string, (meanwhile?: () => void) => Promise<unknown>]> = [
  [
    'a sign-out',
    async (meanwhile) => {
      const out = account.signOut(() => {})
      meanwhile?.()
      await out
    },
  ],
  [
    'another account signing in',
    async (meanwhile) => {
      await signInOther()
      meanwhile?.()
    },
  ],
]

describe.each(leaves)('%s', (_name, leave) => {
  it('gives back a device link whose pairing answers only afterwards, and keeps nothing of it', async () => {
    await watch()
    const hold = holdAnswers(devstackFetch(ds), (url) => url.endsWith('/api/launcher/pair'))
    vi.stubGlobal('fetch', hold.fetch)
    // The pairing the shell starts after sign-in; the maker API has made the link, its answer is on the way.
    const pairing = account.getDeviceToken().catch((e: unknown) => e)
    await hold.held
    expect(await linked()).toEqual([{ userId: demoId, deviceName: expect.any(String) }])
    await leave(hold.release)
    expect(await pairing).toBeInstanceOf(Error)
    // Whoever comes next pairs for themselves; the pairing waits until the previous link has gone back.
    const next = await account.getDeviceToken().catch(() => null)
    const devices = await linked()
    expect(devices.filter((d) => d.userId === demoId)).toEqual([])
    expect(storedDevice().device_token ?? null).toBe(next)
  })

  it('locks the parental lock again and drops the owned-tools record and the finished downloads', async () => {
    ParentalLockStore.setState({ ready: true, config: { pinHash: 'x', salt: 'y', maxAge: 12 }, unlocked: true })
    writeOwnedIds(['bought-by-demo'])
    const store = InstallsStore.getState()
    for (const [id, state] of [['done-1', 'done'], ['failed-1', 'error'], ['stopped-1', 'cancelled'], ['going-1', 'running'], ['next-1', 'queued']] as const) {
      store.set(id, { state })
    }
    await watch()
    expect(effectiveAgeLimit(ParentalLockStore.getState())).toBeNull()
    await leave()
    await vi.waitFor(() => expect(effectiveAgeLimit(ParentalLockStore.getState())).toBe(12))
    expect(isOwnedCached('bought-by-demo')).toBe(false)
    // Downloads still under way are this computer's installs, not the user's: they go on.
    expect([...InstallsStore.getState().entries.keys()]).toEqual(['going-1', 'next-1'])
  })
})

describe('the door for e-mail sign-in links', () => {
  const linkFor = async (email: string) => {
    // Someone asks for a code for an account of their choosing, outside the launcher, and opens the link.
    await fetch(`${ds.backend}/auth/v1/otp`, { method: 'POST', headers: { apikey: 'devstack-publishable-key' }, body: JSON.stringify({ email, create_user: false }) })
    return (await ds.control<{ code: string; tokenHash: string }>('mail', { email }))!
  }
  const signedInAs = async () => (await account.backendClient.auth.getSession()).data.session?.user.email ?? null

  it('closes with a sign-in by code: after a sign-out, a link of another account is refused', async () => {
    await account.signOut(() => {})
    startWatcher()
    expect(await account.requestEmailCode(DEMO_USER.email)).toBeNull()
    const mail = (await ds.control<{ code: string }>('mail', { email: DEMO_USER.email }))!
    expect(await account.verifyEmailCode(DEMO_USER.email, mail.code)).toBeNull()
    await vi.waitFor(async () => expect(await signedInAs()).toBe(DEMO_USER.email))
    await account.signOut(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const other = await linkFor(OTHER.email)
    await account.completeEmailLink(other.tokenHash)
    expect(await signedInAs()).toBeNull()
    expect(account.AuthMessageStore.getState().message).toBe('This sign-in link is invalid or has expired. Please request a new code.')
  })

  it("takes a link only within the code's lifetime after the code was asked for", async () => {
    await account.signOut(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    // Only the page's clock moves, and only while the link is opened; the devstack keeps the real time.
    const openLinkAt = async (laterMs: number) => {
      const mail = (await ds.control<{ tokenHash: string }>('mail', { email: DEMO_USER.email }))!
      vi.useFakeTimers({ toFake: ['Date'] })
      vi.setSystemTime(Date.now() + laterMs)
      try {
        await account.completeEmailLink(mail.tokenHash)
      } finally {
        vi.useRealTimers()
      }
    }
    expect(await account.requestEmailCode(DEMO_USER.email)).toBeNull()
    await openLinkAt(account.EMAIL_CODE_LIFETIME_MS + 1)
    expect(await signedInAs()).toBeNull()
    expect(await account.requestEmailCode(DEMO_USER.email)).toBeNull()
    await openLinkAt(account.EMAIL_CODE_LIFETIME_MS - 1000)
    expect(await signedInAs()).toBe(DEMO_USER.email)
  })
})
