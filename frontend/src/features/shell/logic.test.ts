// Route and panel rules, the effects rules, the client log's formatting and sending, and the update plan.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeLauncher, fail } from '../../../tests/rig/fakeLauncher'
import { headerArea, mainKey, PanelStore, RouteStore, type PanelId, type Route } from './stores/navigation'
import { checkGpuRendering, effectsReduced, EffectsStore, isRenderingSlow, isSoftwareRenderer, loadEffects, startFrameSampler } from './stores/effects'
import { clientLogBody, formatLogArgs, KEEPALIVE_BODY_LIMIT, redactSecrets, sendClientLog, setReportsEnabled } from './api/clientLog'
import {
  findLauncherUpdate,
  installLauncherUpdate,
  postponeLauncherUpdate,
  POSTPONE_MS,
  readUpdatePolicy,
  resetLauncherUpdateForTests,
  updatePlan,
  waitUntilWindowVisible,
} from './api/launcherUpdate'

let fake: FakeLauncher
beforeEach(() => {
  fake = new FakeLauncher()
  window.__TANVO_IPC__ = fake.bridge()
  PanelStore.setState({ open: null })
  RouteStore.setState({ route: { id: 'store' } })
})
afterEach(() => fake.close())

describe('PanelStore', () => {
  // [open before, operation, argument, open after]
  const cases: Array<[PanelId | null, 'show' | 'toggle' | 'close', PanelId | null, PanelId | null]> = [
    [null, 'show', 'search', 'search'],
    ['search', 'show', 'search', 'search'],
    ['cart', 'show', 'downloads', 'downloads'],
    [null, 'toggle', 'settings', 'settings'],
    ['settings', 'toggle', 'settings', null],
    ['cart', 'toggle', 'settings', 'settings'],
    ['downloads', 'close', null, null],
    [null, 'close', null, null],
  ]
  it.each(cases)('%s, %s(%s) -> %s', (before, op, arg, after) => {
    PanelStore.setState({ open: before })
    const s = PanelStore.getState()
    if (op === 'close') s.close()
    else s[op](arg!)
    expect(PanelStore.getState().open).toBe(after)
  })

  it('a navigation closes the open panel and replaces the route whole', () => {
    PanelStore.getState().show('search')
    RouteStore.getState().navigate({ id: 'detail', slug: 'a', from: 'library' })
    RouteStore.getState().navigate({ id: 'discover', category: 'games' })
    expect(PanelStore.getState().open).toBeNull()
    expect(RouteStore.getState().route).toEqual({ id: 'discover', category: 'games' })
  })
})

describe('route rules', () => {
  const areas: Array<[Route, 'store' | 'library']> = [
    [{ id: 'store' }, 'store'],
    [{ id: 'library' }, 'library'],
    [{ id: 'library', slug: 'x' }, 'library'],
    [{ id: 'detail', slug: 'x', from: 'library' }, 'library'],
    [{ id: 'detail', slug: 'x', from: 'store' }, 'store'],
    [{ id: 'detail', slug: 'x' }, 'store'],
    [{ id: 'news' }, 'store'],
    [{ id: 'nowhere' }, 'store'],
  ]
  it.each(areas)('headerArea(%j) is %s', (route, area) => expect(headerArea(route)).toBe(area))

  const keys: Array<[Route, string]> = [
    [{ id: 'store' }, 'store'],
    [{ id: 'library', slug: 'a' }, 'library'],
    [{ id: 'detail', slug: 'a', from: 'store' }, 'detail:a'],
    [{ id: 'detail', slug: 'b', from: 'store' }, 'detail:b'],
    [{ id: 'post', slug: 'hello' }, 'post:hello'],
    [{ id: 'discover', category: 'x' }, 'discover'],
  ]
  it.each(keys)('main area key of %j is %s', (route, key) => expect(mainKey(route)).toBe(key))
})

describe('effects rules', () => {
  const ms = (n: number, v: number) => Array<number>(n).fill(v)
  const slow: Array<[string, number[], boolean]> = [
    ['59 intervals of 100 ms', ms(59, 100), false],
    ['60 intervals of 41 ms', ms(60, 41), true],
    ['60 intervals of exactly 40 ms', ms(60, 40), false],
    ['31 of 41 ms among 29 of 10 ms', [...ms(29, 10), ...ms(31, 41)], true],
    ['30 of 41 ms among 30 of 10 ms', [...ms(30, 10), ...ms(30, 41)], true],
    ['29 of 41 ms among 31 of 10 ms', [...ms(31, 10), ...ms(29, 41)], false],
    ['only the last 60 count', [...ms(100, 100), ...ms(60, 16)], false],
  ]
  it.each(slow)('%s: slow %s', (_n, list, expected) => expect(isRenderingSlow(list)).toBe(expected))

  const renderers: Array<[string | null, boolean]> = [
    [null, true],
    ['ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)))', true],
    ['llvmpipe (LLVM 15.0.6, 256 bits)', true],
    ['LLVMPIPE', true],
    ['softpipe', true],
    ['Microsoft Basic Render Driver', true],
    ['Microsoft WARP adapter', true],
    ['WARPSPEED GPU', false],
    ['Software Renderer', true],
    ['AMD Radeon RX 6600 (radeonsi, navi23)', false],
    ['Mesa Intel(R) UHD Graphics 620', false],
  ]
  it.each(renderers)('renderer %j is software: %s', (name, expected) => expect(isSoftwareRenderer(name)).toBe(expected))

  const reduced: Array<[boolean | null, boolean, boolean, boolean]> = [
    [null, false, false, false],
    [null, true, false, true],
    [null, false, true, true],
    [false, true, true, false],
    [true, false, false, true],
  ]
  it.each(reduced)('user %s, prefers %s, auto %s: reduced %s', (user, prefers, auto, expected) =>
    expect(effectsReduced({ user, prefers, auto })).toBe(expected),
  )

  it('the GPU check warns for software rendering and no WebGL, and reports a failing read', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    checkGpuRendering(() => null)
    checkGpuRendering(() => 'llvmpipe')
    checkGpuRendering(() => 'NVIDIA GeForce RTX 3060')
    checkGpuRendering(() => {
      throw new Error('context lost')
    })
    expect(warn.mock.calls.map((c) => c.join(' '))).toEqual([
      '[render] WebView renders without GPU (renderer=no WebGL); scrolling may smear over remote desktop, restart the launcher to fix',
      '[render] WebView renders without GPU (renderer=llvmpipe); scrolling may smear over remote desktop, restart the launcher to fix',
      '[render] reading the WebGL renderer failed: context lost',
    ])
  })

  it('a stored false keeps effects on while the system prefers reduced motion', async () => {
    window.matchMedia = ((q: string) => ({ matches: true, media: q, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia
    await fake.invoke('plugin:store|load', { path: 'settings.json' }).then((rid) => fake.invoke('plugin:store|set', { rid, key: 'reduceEffects', value: false }))
    await loadEffects()
    const s = EffectsStore.getState()
    expect([s.user, s.prefers, s.ready, effectsReduced(s)]).toEqual([false, true, true, false])
  })

  it('the sampler skips hidden frames and marks slow rendering once', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    EffectsStore.setState({ auto: false })
    const frames: Array<(t: number) => void> = []
    vi.stubGlobal('requestAnimationFrame', (cb: (t: number) => void) => frames.push(cb))
    vi.stubGlobal('cancelAnimationFrame', () => {})
    let hidden = true
    vi.spyOn(document, 'hidden', 'get').mockImplementation(() => hidden)
    startFrameSampler()
    let t = 0
    const step = (dt: number) => frames.at(-1)!((t += dt))
    for (let i = 0; i < 100; i++) step(100) // hidden: nothing counts
    expect(EffectsStore.getState().auto).toBe(false)
    hidden = false
    for (let i = 0; i < 59; i++) step(50)
    expect(EffectsStore.getState().auto).toBe(false)
    const before = frames.length
    step(50)
    expect(EffectsStore.getState().auto).toBe(true)
    expect(frames.length).toBe(before) // stopped
    vi.unstubAllGlobals()
  })
})

describe('client log', () => {
  const err = new Error('disk full')
  err.stack = 'Error: disk full\n    at write (a.js:1:2)'
  const cycle: Record<string, unknown> = {}
  cycle.self = cycle
  const formats: Array<[string, unknown[], string]> = [
    ['a text, an object and a number', ['save failed', { n: 1 }, 3], 'save failed {"n":1} 3'],
    ['an error with its stack', [err], 'Error: disk full\nError: disk full\n    at write (a.js:1:2)'],
    ['null and a list', [null, [1, 'a']], 'null [1,"a"]'],
    ['a cycle falls back to plain text', [cycle], '[object Object]'],
    ['undefined and a boolean', [undefined, false], 'undefined false'],
  ]
  it.each(formats)('formats %s', (_n, values, text) => expect(formatLogArgs(values)).toBe(text))

  const secrets: Array<[string, string]> = [
    ['tanvo://auth/callback?code=abc123&state=x', 'tanvo://auth/callback?code=[redacted]&state=x'],
    ['tanvo://auth/code?token_hash=deadbeef', 'tanvo://auth/code?token_hash=[redacted]'],
    ['{"access_token":"a.b.c","refresh_token":"r1"}', '{"access_token":"[redacted]","refresh_token":"[redacted]"}'],
    ['Authorization: Bearer sk_live_123', 'Authorization: Bearer [redacted]'],
    ['device token deviceToken=dt-42 refused', 'device token deviceToken=[redacted] refused'],
    ['{"codeVerifier":"v3r1f13r"}', '{"codeVerifier":"[redacted]"}'],
    ['jwt eyJhbGciOi.eyJzdWIiOiIx.c2lnbmF0dXJl here', 'jwt [redacted] here'],
    ['plain failure: 500 Internal Server Error', 'plain failure: 500 Internal Server Error'],
  ]
  it.each(secrets)('redacts %s', (text, out) => expect(redactSecrets(text)).toBe(out))

  const bytes = (s: string) => new TextEncoder().encode(s).length
  const bodies: Array<[string, string]> = [
    ['a short message', 'hello'],
    ['100 000 ASCII characters', 'x'.repeat(100_000)],
    ['40 000 quotes (doubled by escaping)', '"'.repeat(40_000)],
    ['30 000 euro signs (3 bytes each)', '€'.repeat(30_000)],
    ['20 000 emoji (surrogate pairs)', '😀'.repeat(20_000)],
    ['control characters (6 bytes escaped)', '\u0001'.repeat(20_000)],
  ]
  it.each(bodies)('keeps the body of %s under the keep-alive limit', (_n, message) => {
    const body = clientLogBody('error', message)
    expect(bytes(body)).toBeLessThan(KEEPALIVE_BODY_LIMIT)
    const sent = JSON.parse(body) as { source: string; level: string; message: string }
    expect(sent.source).toBe('launcher')
    expect(message.startsWith(sent.message)).toBe(true)
    if (bytes(JSON.stringify({ source: 'launcher', level: 'error', message })) < KEEPALIVE_BODY_LIMIT) expect(sent.message).toBe(message)
    else expect(bytes(body)).toBeGreaterThan(KEEPALIVE_BODY_LIMIT - 16)
  })

  it('sends keep-alive, once more without it when refused, and nothing while reports are off', async () => {
    const fetch = vi.fn().mockRejectedValueOnce(new TypeError('keepalive budget')).mockResolvedValue(new Response(null))
    vi.stubGlobal('fetch', fetch)
    sendClientLog('warn', 'first')
    await vi.waitFor(() => expect(fetch).toHaveBeenCalledTimes(2))
    const [url, init] = fetch.mock.calls[0] as [string, RequestInit]
    expect(url).toBe('http://127.0.0.1:47880/api/client-log')
    expect(init).toMatchObject({ method: 'POST', keepalive: true, headers: { 'content-type': 'application/json' } })
    expect(JSON.parse(init.body as string)).toEqual({ source: 'launcher', level: 'warn', message: 'first' })
    expect((fetch.mock.calls[1]![1] as RequestInit).keepalive).toBeUndefined()
    setReportsEnabled(false)
    sendClientLog('error', 'second')
    setReportsEnabled(true)
    await new Promise((r) => setTimeout(r, 10))
    expect(fetch).toHaveBeenCalledTimes(2)
    vi.unstubAllGlobals()
  })
})

describe('launcher update', () => {
  beforeEach(() => resetLauncherUpdateForTests())
  const now = 1_800_000_000_000
  const plans: Array<[boolean, number | null, 'countdown' | 'notify']> = [
    [true, null, 'countdown'],
    [true, now - 1, 'countdown'],
    [true, now, 'countdown'],
    [true, now + 1, 'notify'],
    [false, null, 'notify'],
    [false, now - 1, 'notify'],
  ]
  it.each(plans)('auto %s, postponed until %s: %s', (autoUpdate, postponedUntil, plan) =>
    expect(updatePlan({ autoUpdate, postponedUntil, now })).toBe(plan),
  )

  const update = { rid: 7, currentVersion: '0.2.36', version: '0.2.40', date: null, body: 'Fixes' }

  it('offers nothing without an update, after a failed check, or for an empty version', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const policy = { autoUpdate: true, postponedUntil: null, now }
    expect(await findLauncherUpdate(policy)).toBeNull()
    fake.answer('plugin:updater|check', fail('feed: 503'))
    expect(await findLauncherUpdate(policy)).toBeNull()
    expect(warn.mock.calls[0]?.[0]).toBe('update check failed:')
    expect((warn.mock.calls[0]?.[1] as Error).message).toBe('feed: 503')
    fake.answer('plugin:updater|check', { ...update, version: '' })
    expect(await findLauncherUpdate(policy)).toBeNull()
    fake.answer('plugin:updater|check', update)
    expect(await findLauncherUpdate(policy)).toEqual({ version: '0.2.40', plan: 'countdown', update })
  })

  const modes: Array<[boolean | ReturnType<typeof fail>, string]> = [
    [true, 'install_package_update'],
    [false, 'plugin:updater|download_and_install'],
    [fail('no such command'), 'plugin:updater|download_and_install'],
  ]
  it.each(modes)('package mode %j installs through %s, then restarts', async (mode, cmd) => {
    fake.answer('package_update_mode', mode).answer('plugin:updater|check', update)
    fake.answer('install_package_update', '0.2.40').answer('plugin:updater|download_and_install', null).answer('plugin:process|restart', null)
    await installLauncherUpdate()
    const names = fake.calls.map((c) => c.cmd).filter((c) => c !== 'package_update_mode')
    // The launcher's own list of running tools is asked right before the restart.
    expect(names).toEqual(['plugin:updater|check', cmd, 'list_running', 'plugin:process|restart'])
    expect(fake.callsOf(cmd)[0]!.args).toEqual({ rid: 7 })
  })

  it('a failed installation rejects and does not restart', async () => {
    fake.answer('package_update_mode', true).answer('plugin:updater|check', update).answer('install_package_update', fail('update install: dpkg failed'))
    await expect(installLauncherUpdate()).rejects.toThrow('update install: dpkg failed')
    expect(fake.callsOf('plugin:process|restart')).toEqual([])
  })

  it('postponing stores now + 24 h, which the policy reads back', async () => {
    expect(await readUpdatePolicy()).toEqual({ autoUpdate: true, postponedUntil: null })
    await postponeLauncherUpdate(now)
    expect(await readUpdatePolicy()).toEqual({ autoUpdate: true, postponedUntil: now + POSTPONE_MS })
  })

  it('waits for the focus when the window is hidden', async () => {
    fake.window.visible = false
    let done = false
    const waiting = waitUntilWindowVisible().then(() => (done = true))
    await vi.waitFor(() => expect(fake.listenerCount('window://focus-changed')).toBe(1))
    await fake.emit('window://focus-changed', false)
    await new Promise((r) => setTimeout(r, 5))
    expect(done).toBe(false)
    await fake.emit('window://focus-changed', true)
    await waiting
    expect(fake.listenerCount('window://focus-changed')).toBe(0)
  })
})
