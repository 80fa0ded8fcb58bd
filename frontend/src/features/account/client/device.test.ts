// Device pairing against the test bridge's device.json and a stubbed maker API.
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeLauncher } from '../../../../tests/rig/fakeLauncher'
import { deviceFetch, deviceName, getDeviceToken, releaseDevice, resetDeviceForTests } from './device'

vi.mock('./backendClient', () => ({ getAccessToken: async () => 'access-1' }))

let fake: FakeLauncher
let fetchMock: ReturnType<typeof vi.fn>
let pairs = 0
beforeEach(() => {
  fake = new FakeLauncher()
  window.__TANVO_IPC__ = fake.bridge()
  resetDeviceForTests()
  pairs = 0
  fetchMock = vi.fn(async (url: string, init: RequestInit = {}) => {
    if (url.endsWith('/api/launcher/pair') && init.method === 'POST') {
      pairs++
      await new Promise((r) => setTimeout(r, 5))
      return new Response(JSON.stringify({ device_token: `dev-${pairs}` }), { status: 200 })
    }
    if (url.endsWith('/api/launcher/pair')) return new Response(null, { status: 204 })
    return new Response('{}', { status: 200 })
  })
  vi.stubGlobal('fetch', fetchMock)
})
afterEach(() => {
  vi.unstubAllGlobals()
  fake.close()
})

const stored = () => JSON.parse(readFileSync(path.join(fake.dataDir, 'device.json'), 'utf8')) as Record<string, unknown>

describe('deviceName', () => {
  const at = new Date('2026-03-05T12:00:00Z')
  const cases: Array<[string | null, string]> = [
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Windows-2026-03-05'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'Mac-2026-03-05'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'Linux-2026-03-05'],
    [null, 'Tanvo Launcher'],
  ]
  it.each(cases)('%s', (ua, name) => expect(deviceName(ua, at)).toBe(name))
  it('uses the UTC date: 00:30 on 1 January one hour east of UTC is still 31 December', () =>
    expect(deviceName('X11; Linux', new Date('2027-01-01T00:30:00+01:00'))).toBe('Linux-2026-12-31'))
})

describe('pairing', () => {
  it('two concurrent callers on a fresh install pair once and share the token', async () => {
    const [a, b] = await Promise.all([getDeviceToken(), getDeviceToken()])
    expect([a, b]).toEqual(['dev-1', 'dev-1'])
    expect(pairs).toBe(1)
    expect(stored()).toEqual({ device_token: 'dev-1' })
    const [, init] = fetchMock.mock.calls[0] as [string, RequestInit]
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer access-1' })
    expect(JSON.parse(init.body as string)).toEqual({ deviceName: expect.stringMatching(/^(Linux|Mac|Windows)-\d{4}-\d{2}-\d{2}$/) })
  })

  it('a stored token makes no request', async () => {
    const rid = await fake.invoke('plugin:store|load', { path: 'device.json' })
    await fake.invoke('plugin:store|set', { rid, key: 'device_token', value: 'dev-stored' })
    expect(await getDeviceToken()).toBe('dev-stored')
    expect(fetchMock).not.toHaveBeenCalled()
  })

  it('a refused pairing fails with the status and stores nothing', async () => {
    fetchMock.mockResolvedValueOnce(new Response('{}', { status: 503 }))
    await expect(getDeviceToken()).rejects.toThrow('Device pairing failed (503)')
    expect(stored()).toEqual({})
    expect(await getDeviceToken()).toBe('dev-1')
  })

  const answers: Array<[string, number, string, number, number]> = [
    ['403 DEVICE_NOT_LINKED re-pairs once and repeats', 403, '{"code":"DEVICE_NOT_LINKED"}', 2, 2],
    ['403 of another kind goes to the caller', 403, '{"code":"FORBIDDEN"}', 1, 1],
    ['403 with an unreadable body goes to the caller', 403, 'not json', 1, 1],
    ['200 goes to the caller', 200, '{}', 1, 1],
  ]
  it.each(answers)('%s', async (_n, status, body, requests, pairings) => {
    let calls = 0
    const seen: string[] = []
    fetchMock.mockImplementation(async (url: string, init: RequestInit = {}) => {
      if (url.endsWith('/api/launcher/pair')) {
        pairs++
        return new Response(JSON.stringify({ device_token: `dev-${pairs}` }), { status: 200 })
      }
      calls++
      seen.push(new Headers(init.headers).get('X-Tanvo-Device')!)
      return calls === 1 ? new Response(body, { status }) : new Response('{}', { status: 200 })
    })
    const res = await deviceFetch('/api/tools/t/download')
    expect(calls).toBe(requests)
    expect(pairs).toBe(pairings)
    expect(seen).toEqual(requests === 2 ? ['dev-1', 'dev-2'] : ['dev-1'])
    expect(res.status).toBe(requests === 2 ? 200 : status)
    if (requests === 1) expect(res.text).toBe(body)
  })

  it.each<[string, number]>([
    ['together, while the new pairing runs', 1],
    ['the second after the new token is known', 40],
  ])('two requests that learn "not linked" %s pair once and both repeat with the new token', async (_n, secondDelay) => {
    const rid = await fake.invoke('plugin:store|load', { path: 'device.json' })
    await fake.invoke('plugin:store|set', { rid, key: 'device_token', value: 'dev-old' })
    await fake.invoke('plugin:store|save', { rid })
    const repeated: string[] = []
    let answered = 0
    fetchMock.mockImplementation(async (url: string, init: RequestInit = {}) => {
      if (url.endsWith('/api/launcher/pair')) {
        pairs++
        await new Promise((r) => setTimeout(r, 5))
        return new Response(JSON.stringify({ device_token: `dev-${pairs}` }), { status: 200 })
      }
      const device = new Headers(init.headers).get('X-Tanvo-Device')!
      if (device !== 'dev-old') {
        repeated.push(device)
        return new Response('{}', { status: 200 })
      }
      await new Promise((r) => setTimeout(r, answered++ === 0 ? 1 : secondDelay))
      return new Response('{"code":"DEVICE_NOT_LINKED"}', { status: 403 })
    })
    const [a, b] = await Promise.all([deviceFetch('/api/tools/a/download'), deviceFetch('/api/tools/b/download')])
    expect([a.status, b.status]).toEqual([200, 200])
    expect(pairs).toBe(1)
    expect(repeated).toEqual(['dev-1', 'dev-1'])
    expect(stored()).toEqual({ device_token: 'dev-1' })
  })

  it('release sends the token and forgets it; without a token it sends nothing', async () => {
    await getDeviceToken()
    await releaseDevice()
    const del = fetchMock.mock.calls.find(([, init]) => (init as RequestInit).method === 'DELETE') as [string, RequestInit]
    expect(del[1].headers).toEqual({ Authorization: 'Bearer access-1', 'X-Tanvo-Device': 'dev-1' })
    expect(stored()).toEqual({})
    fetchMock.mockClear()
    await releaseDevice()
    expect(fetchMock).not.toHaveBeenCalled()
  })
})
