// What the product and install links do, through the one handler every link goes to.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { PanelStore, RouteStore } from '../stores/navigation'
import { ParentalLockStore, type ParentalLockConfig } from '../stores/parentalLock'
import { handleDeepLink } from './deepLinks'
import { AuthMessageStore } from '../../account'
import { InstallsStore } from '../../library/stores'

const lookups: string[] = []
const installs: Array<[string, string, string]> = []
let catalogue: Record<string, { id: string; slug: string; title: string; version: string | null; age_rating: number | null }>

vi.mock('../../catalogue/api/catalogue', () => ({
  fetchToolById: async (id: string) => {
    lookups.push(id)
    return catalogue[id] ?? null
  },
}))
vi.mock('../../library/api/actions', () => ({
  InstallCancelledError: class extends Error {},
  startInstall: async (id: string, title: string, version: string) => {
    installs.push([id, title, version])
    if (id === 'broken') throw new Error('HTTP 500')
    return { tool_id: id, version, size_bytes: 1 }
  },
}))
vi.mock('../../account/client/backendClient', () => ({ authHeaders: async () => ({ Authorization: 'Bearer access-1' }) }))
const session = vi.hoisted(() => ({ userId: 'user-1' as string | null }))
vi.mock('../../library/api/account', () => ({ signedInUserId: async () => session.userId }))
vi.mock('../../account/api/signIn', () => ({ completeAuthCallback: async () => {}, completeEmailLink: async () => {} }))

const config: ParentalLockConfig = { pinHash: 'a'.repeat(64), salt: 'b7e2a9c0-1d3f-4e5a-9b8c-7d6e5f4a3b2c', maxAge: 12 }
const BLOCKED = '[parental-lock] install link blocked for a game above the age limit'

beforeEach(() => {
  lookups.length = 0
  installs.length = 0
  catalogue = {
    'beta-tool': { id: 'beta-tool', slug: 'beta', title: 'Beta Tool', version: '2.0', age_rating: 16 },
    kids: { id: 'kids', slug: 'kids', title: 'Kids', version: null, age_rating: 6 },
    unrated: { id: 'unrated', slug: 'unrated', title: 'Unrated', version: '1', age_rating: null },
    // The lookup answers with the catalogue's own id, which is what the installation must use.
    'beta%2Dtool': { id: 'beta-tool', slug: 'beta', title: 'Beta Tool', version: '2.0', age_rating: 0 },
    noslug: { id: 'noslug', slug: '', title: 'No slug', version: '1', age_rating: 0 },
    broken: { id: 'broken', slug: 'broken', title: 'Broken', version: '1', age_rating: 0 },
  }
  RouteStore.setState({ route: { id: 'store' } })
  PanelStore.setState({ open: null })
  ParentalLockStore.setState({ ready: true, config: null, unlocked: false })
})
afterEach(() => vi.restoreAllMocks())

describe('install links', () => {
  type Lock = 'not loaded' | 'off' | 'locked at 12' | 'unlocked'
  const lock = (state: Lock) =>
    ParentalLockStore.setState({ ready: state !== 'not loaded', config: state === 'locked at 12' || state === 'unlocked' ? config : null, unlocked: state === 'unlocked' })
  const cases: Array<[string, Lock, string, [string, string, string] | null, boolean]> = [
    ['rated 16 with the lock off installs', 'off', 'tanvo://install/beta-tool', ['beta-tool', 'Beta Tool', '2.0'], false],
    ['rated 16 above a locked 12 is refused', 'locked at 12', 'tanvo://install/beta-tool', null, true],
    ['rated 16 with the lock unlocked installs', 'unlocked', 'tanvo://install/beta-tool', ['beta-tool', 'Beta Tool', '2.0'], false],
    ['rated 6 is refused while the lock is not loaded', 'not loaded', 'tanvo://install/kids', null, true],
    ['unrated passes while the lock is not loaded, as "latest" when unversioned', 'not loaded', 'tanvo://install/unrated', ['unrated', 'Unrated', '1'], false],
    ['a tool without a version installs "latest"', 'off', 'tanvo://install/kids', ['kids', 'Kids', 'latest'], false],
    ['the id the lookup returns is installed, not the link segment', 'off', 'tanvo://install/beta%2Dtool', ['beta-tool', 'Beta Tool', '2.0'], false],
    ['an unknown id does nothing', 'off', 'tanvo://install/nope', null, false],
    ['a tool without a slug does nothing', 'off', 'tanvo://install/noslug', null, false],
  ]
  it.each(cases)('%s', async (_name, state, link, install, warned) => {
    lock(state)
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await handleDeepLink(link)
    expect(installs).toEqual(install ? [install] : [])
    // The product page opens only when the installation starts, on the slug the catalogue gives.
    expect(RouteStore.getState().route).toEqual(install ? { id: 'detail', slug: catalogue[install[0]]!.slug, from: 'discover' } : { id: 'store' })
    expect(warn.mock.calls.map((c) => c[0])).toEqual(warned ? [BLOCKED] : [])
  })

  it('a failed installation is swallowed after the product page opened; its row says why', async () => {
    await expect(handleDeepLink('tanvo://install/broken')).resolves.toBeUndefined()
    expect(installs).toEqual([['broken', 'Broken', '1']])
    expect(RouteStore.getState().route).toEqual({ id: 'detail', slug: 'broken', from: 'discover' })
    expect(InstallsStore.getState().entries.get('broken')).toMatchObject({ state: 'error', error: 'HTTP 500' })
  })

  it('without a session the product page opens, nothing installs, and the sign-in screen says why', async () => {
    session.userId = null
    try {
      await handleDeepLink('tanvo://install/kids')
      expect(installs).toEqual([])
      expect(RouteStore.getState().route).toEqual({ id: 'detail', slug: 'kids', from: 'discover' })
      expect(AuthMessageStore.getState().message).toBe('Sign in to install Kids. Its page opens once you are signed in.')
    } finally {
      session.userId = 'user-1'
      AuthMessageStore.getState().set(null)
    }
  })
})

describe('product links', () => {
  it.each([
    ['tanvo://detail/beta', 'beta'],
    ['tanvo://detail/a%20b/more', 'a%20b'],
  ])('%s opens the product page of %s, closing a panel', async (link, slug) => {
    PanelStore.setState({ open: 'cart' })
    await handleDeepLink(link)
    expect(RouteStore.getState().route).toEqual({ id: 'detail', slug, from: 'discover' })
    expect(PanelStore.getState().open).toBeNull()
    expect(lookups).toEqual([])
  })

  it.each(['tanvo://detail/', 'tanvo:detail/x', 'https://detail/x', 'tanvo://Detail/x', 'tanvo://nothing'])('%s is ignored without a message', async (link) => {
    const warn = vi.spyOn(console, 'warn')
    const error = vi.spyOn(console, 'error')
    await handleDeepLink(link)
    expect(RouteStore.getState().route).toEqual({ id: 'store' })
    expect(PanelStore.getState().open).toBeNull()
    expect(warn).not.toHaveBeenCalled()
    expect(error).not.toHaveBeenCalled()
  })
})
