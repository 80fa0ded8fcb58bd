// The maker API's one client, driven through the page's modules: against a server that accepts and stays silent
// the cart, "Add to cart", the order, a pairing and the download address all end at the time limit with the
// "can't reach" text (the test's clock, not the machine's, moves the limit); a 401 of any of them ends as "Session
// expired" and is reported once to the session gate.
import { rmSync } from 'node:fs'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { startDevstack, type Devstack } from '../../../tests/rig/devstack'
import { routedFetch } from '../../../tests/rig/devstackAccount'
import { FakeLauncher } from '../../../tests/rig/fakeLauncher'
import { launcherRoot } from '../../../tests/rig/session'
import { startSilentServer, type SilentServer } from '../../../tests/rig/silentServer'
import { quietBackendClient } from '../../testing/backendClient'
import { REQUEST_TIME_LIMIT_MS, UNREACHABLE_TEXT } from '../../lib/timedFetch'
import { INITIAL_CHECKOUT, orderBody } from './checkout/rules'

await quietBackendClient()
const { CartStore } = await import('./cart/stores/cart')
const { placeOrder } = await import('./checkout/api/order')
const { deviceFetch, getDeviceToken, onSessionRefusal, resetDeviceForTests } = await import('./client')

let fake: FakeLauncher
// A stored session that is fresh for an hour: its token is taken without asking the hosted backend.
function start(device?: Record<string, unknown>) {
  fake = new FakeLauncher({ root: launcherRoot(device ? { device } : { device: {} }) })
  window.__TANVO_IPC__ = fake.bridge()
}
beforeEach(() => {
  resetDeviceForTests()
  CartStore.setState({ items: [], total_eur: 0, sales_notice: null, loading: false, error: null })
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  fake?.close()
  if (fake) rmSync(fake.root, { recursive: true, force: true })
})

describe('a server that accepts and stays silent', () => {
  let silent: SilentServer
  afterEach(() => silent?.close())

  // Each action is started, seen to reach the server, and then the test's clock passes the time limit.
  async function endsAsUnreachable(action: () => Promise<unknown>, mode: 'nothing' | 'headers' = 'nothing'): Promise<unknown> {
    silent = await startSilentServer(mode)
    vi.stubGlobal('fetch', routedFetch(silent.origin, silent.origin))
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const reached = silent.nextRequest()
    const outcome = action().then(
      (v) => ({ ok: v }),
      (e: unknown) => ({ failed: e }),
    )
    // Waited for on the server's side: vi.waitFor would move the test's clock while it polls.
    await reached
    await vi.advanceTimersByTimeAsync(REQUEST_TIME_LIMIT_MS - 1)
    let settled = false
    void outcome.then(() => (settled = true))
    await vi.advanceTimersByTimeAsync(0)
    expect(settled).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    return outcome
  }

  it.each<['nothing' | 'headers']>([['nothing'], ['headers']])('the cart read ends as "can\'t reach" (server sends %s)', async (mode) => {
    start()
    const outcome = await endsAsUnreachable(() => CartStore.getState().refresh(), mode)
    expect(outcome).toEqual({ ok: undefined })
    expect(CartStore.getState()).toMatchObject({ loading: false, error: UNREACHABLE_TEXT })
  })

  it('"Add to cart" and the order end with the "can\'t reach" text', async () => {
    start()
    expect(await endsAsUnreachable(() => CartStore.getState().add('tool-a'))).toEqual({ failed: expect.objectContaining({ message: UNREACHABLE_TEXT }) })
    await silent.close()
    expect(await endsAsUnreachable(() => placeOrder(false, orderBody(INITIAL_CHECKOUT, [])))).toEqual({
      failed: expect.objectContaining({ message: UNREACHABLE_TEXT }),
    })
  })

  it('a stuck pairing ends, and the next install asks again instead of waiting on it for good', async () => {
    start()
    expect(await endsAsUnreachable(() => getDeviceToken())).toEqual({ failed: expect.objectContaining({ message: UNREACHABLE_TEXT }) })
    // The download address of the next install pairs anew (and that request ends at the limit too).
    expect(await endsAsUnreachable(() => deviceFetch('/api/tools/tool-a/download'))).toEqual({ failed: expect.objectContaining({ message: UNREACHABLE_TEXT }) })
  })

  it('the download address of a paired device ends with the "can\'t reach" text', async () => {
    start({ device_token: 'dev-stored' })
    expect(await endsAsUnreachable(() => deviceFetch('/api/tools/tool-a/download'))).toEqual({ failed: expect.objectContaining({ message: UNREACHABLE_TEXT }) })
  })
})

describe('a 401 of the maker API', () => {
  let ds: Devstack
  beforeAll(async () => {
    ds = await startDevstack()
  }, 30_000)
  afterAll(() => ds?.stop())

  // The stored session's token is not one the devstack issued, so every maker API call answers 401.
  const actions: Array<[string, () => Promise<unknown>]> = [
    ['the cart read', () => CartStore.getState().refresh().then(() => Promise.reject(new Error(CartStore.getState().error ?? 'no error')))],
    ['"Add to cart"', () => CartStore.getState().add('tool-a')],
    ['the order', () => placeOrder(false, orderBody(INITIAL_CHECKOUT, []))],
    ['the pairing', () => getDeviceToken()],
    ['the download address', () => deviceFetch('/api/tools/tool-a/download')],
  ]
  it.each(actions)('%s ends as "Session expired", reported once', async (_name, action) => {
    start()
    vi.stubGlobal('fetch', routedFetch(ds.api, ds.backend))
    const reports: string[] = []
    const stop = onSessionRefusal((r) => reports.push(r))
    try {
      await expect(action()).rejects.toThrow('Session expired. Please sign in again.')
    } finally {
      stop()
    }
    expect(reports).toEqual(['request'])
  })
})
