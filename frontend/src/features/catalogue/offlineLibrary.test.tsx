// The library without a connection: the devstack answers one load, then stops; the library then comes from this
// user's snapshot in launcher.db, the user taken from the session stored in auth.json. A user check that fails
// for any other reason than a refusal of the session serves the snapshot too.
import { createClient, type SupabaseClient } from '@supabase/supabase-js'
import { renderHook, waitFor } from '@testing-library/react'
import { watchHook } from '../../testing/watchHook'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeLauncher } from '../../../tests/rig/fakeLauncher'
import { startDevstack, type Devstack } from '../../../tests/rig/devstack'
import { quietBackendClient } from '../../testing/backendClient'
import { ParentalLockStore } from '../shell/stores'
import { forgetCacheDb } from './api/cacheDb'
// @ts-expect-error the devstack is plain JavaScript without typings
import { DEMO_CATALOGUE } from '../../../../devstack/lib/demo-catalogue.js'
import { DEMO_USER as DEMO } from '../../../tests/rig/devstackAccount'

const state = vi.hoisted(() => ({ client: null as unknown as SupabaseClient }))
vi.mock('./api/client', async (original) => ({ ...(await original<typeof import('./api/client')>()), tablesClient: async () => state.client }))

await quietBackendClient()
const { useLastOpened, useLibrary } = await import('./api/hooks')
const { forgetToolOpensConnection, recordToolOpen } = await import('./api/toolOpens')
const { LIBRARY_UNREACHABLE_TEXT } = await import('./api/catalogue')

const DEMO_ID = '00000000-0000-4000-8000-00000000de00'

let ds: Devstack
let fake: FakeLauncher

beforeAll(async () => {
  ds = await startDevstack()
  await fetch(`${ds.backend}/__control/tables/seed`, { method: 'POST', body: JSON.stringify(DEMO_CATALOGUE) })
  state.client = createClient(ds.backend, 'devstack-publishable-key', { auth: { storageKey: 'offline-test', persistSession: false, autoRefreshToken: false, detectSessionInUrl: false } })
  const { error } = await state.client.auth.signInWithPassword(DEMO)
  if (error) throw error
}, 20_000)
afterAll(async () => {
  await ds?.stop()
})

beforeEach(() => {
  fake = new FakeLauncher()
  window.__TANVO_IPC__ = fake.bridge()
  forgetCacheDb()
  forgetToolOpensConnection()
  ParentalLockStore.setState({ ready: true, config: null, unlocked: false })
})
afterEach(() => fake.close())

/** The session as the launcher keeps it in auth.json, for `userId`. */
async function storeSession(userId: string) {
  const rid = await fake.invoke('plugin:store|load', { path: 'auth.json' })
  await fake.invoke('plugin:store|set', { rid, key: 'session', value: JSON.stringify({ access_token: 'a', refresh_token: 'r', user: { id: userId } }) })
  await fake.invoke('plugin:store|save', { rid })
}

const ids = (data: Array<{ id: string }> | undefined) => data?.map((e) => e.id)

/** One load with the devstack answering, which writes this user's snapshot; gives the ids it listed. */
async function loadOnline() {
  await storeSession(DEMO_ID)
  const online = watchHook(() => useLibrary())
  const listed = ids((await online.until((v) => v.data !== undefined)).data)
  expect(listed).toEqual(['p-demo-hello', 'p-demo-old', 'own-demo-sketch'])
  await waitFor(() => expect(fake.callsOf('plugin:sql|execute').filter((c) => String(c.args.query).startsWith('INSERT'))).toHaveLength(1))
  online.unmount()
  return listed
}

describe('a user check that fails, but not for the session', () => {
  it.each<[string, string]>([
    ['too many requests (429)', 'rate-limit'],
    ["a refusal page that is not the service's answer (a proxy's 403)", 'html'],
  ])('%s serves the snapshot, not an empty library', async (_name, mode) => {
    const listed = await loadOnline()

    await ds.control('switch', { user: mode })
    try {
      const failing = watchHook(() => useLibrary())
      const shown = await failing.until((v) => !v.loading)
      expect(shown.error).toBeNull()
      expect(ids(shown.data)).toEqual(listed)
    } finally {
      await ds.control('switch', { user: null })
    }
  })
})

describe('the library offline', () => {
  it('after one online load, a load without a connection shows the stored snapshot', async () => {
    const listed = await loadOnline()

    await ds.stop()
    const offline = watchHook(() => useLibrary())
    const shown = await offline.until((v) => !v.loading)
    expect(shown.error).toBeNull()
    expect(ids(shown.data)).toEqual(listed)
  })

  it('without a connection and without a snapshot of the stored user the load fails with a text to show', async () => {
    await ds.stop() // whatever the test before it reached
    await storeSession('c0000000-0000-4000-8000-0000000000ff')
    const { until } = watchHook(() => useLibrary())
    expect(await until((v) => !v.loading)).toMatchObject({ data: undefined, error: LIBRARY_UNREACHABLE_TEXT })
  })
})

describe('"Last opened"', () => {
  it('reads again after a launch is recorded, while it is shown', async () => {
    const { result } = renderHook(() => useLastOpened())
    await waitFor(() => expect(result.current.data).toEqual(new Map()))
    await recordToolOpen('hello-tanvo', 1_800_000_000_000)
    await waitFor(() => expect(result.current.data).toEqual(new Map([['hello-tanvo', 1_800_000_000_000]])))
  })
})
