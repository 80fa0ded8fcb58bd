// The lock's PIN hashing, parsing and age rules, its store against real settings files, and its section.
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { act, render, screen } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeLauncher, fail } from '../../../../tests/rig/fakeLauncher'
import { forgetSettingsHandles } from '../../../lib/settingsFile'
import { ParentalLockSection } from './ParentalLockSection'
import {
  ageAllowed,
  effectiveAgeLimit,
  filterByAge,
  hashPin,
  isValidPin,
  loadParentalLock,
  ParentalLockStore,
  parseLockConfig,
  parsePinTries,
  pinWaitMs,
  verifyPin,
  type ParentalLockConfig,
} from '../stores/parentalLock'

let fake: FakeLauncher
beforeEach(() => {
  fake = new FakeLauncher()
  window.__TANVO_IPC__ = fake.bridge()
  ParentalLockStore.setState({ ready: false, config: null, unlocked: false, failures: 0, retryAt: null })
})
afterEach(() => {
  vi.useRealTimers()
  fake.close()
})

const settingsFile = () => JSON.parse(readFileSync(path.join(fake.dataDir, 'settings.json'), 'utf8')) as Record<string, unknown>
async function storeSetting(key: string, value: unknown) {
  const rid = await fake.invoke('plugin:store|load', { path: 'settings.json' })
  await fake.invoke('plugin:store|set', { rid, key, value })
}

describe('PIN', () => {
  // Known answers from Python's hashlib.pbkdf2_hmac('sha256', pin, salt, 100000, 32).
  const known: Array<[string, string, string]> = [
    ['1234', '3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f', '131250f696b5e62dc38aed29e043aaeaa13fe33bb2fcd1794f0da6109766e028'],
    ['98765432', 'b7e2a9c0-1d3f-4e5a-9b8c-7d6e5f4a3b2c', '86b9909c017d36901ef4673cdbb09a3e0ca8387b97e0e963d3b94345f96db19a'],
  ]
  it.each(known)('hashPin(%s, %s)', async (pin, salt, hash) => {
    expect(await hashPin(pin, salt)).toBe(hash)
    const config: ParentalLockConfig = { pinHash: hash, salt, maxAge: 12 }
    expect(await verifyPin(config, pin)).toBe(true)
    expect(await verifyPin(config, pin + '0')).toBe(false)
    expect(await verifyPin(null, pin)).toBe(false)
  })

  const pins: Array<[string, boolean]> = [
    ['123', false],
    ['1234', true],
    ['12345678', true],
    ['123456789', false],
    ['12a4', false],
    ['12 34', false],
    [' 1234', false],
    ['１２３４', false],
    ['١٢٣٤', false],
    ['', false],
    ['1234\n', false],
  ]
  it.each(pins)('isValidPin(%j) is %s', (pin, ok) => expect(isValidPin(pin)).toBe(ok))
})

describe('stored setting', () => {
  const good = { pinHash: 'a'.repeat(64), salt: 'b7e2a9c0-1d3f-4e5a-9b8c-7d6e5f4a3b2c' }
  const configs: Array<[string, unknown, ParentalLockConfig | null]> = [
    ['a valid one', { ...good, maxAge: 12 }, { ...good, maxAge: 12 }],
    ['extra fields dropped', { ...good, maxAge: 0, pin: '1234' }, { ...good, maxAge: 0 }],
    ['maxAge as a text', { ...good, maxAge: '12' }, null],
    ['maxAge 18', { ...good, maxAge: 18 }, null],
    ['maxAge missing', { ...good }, null],
    ['pinHash a number', { ...good, pinHash: 5, maxAge: 6 }, null],
    ['salt missing', { pinHash: good.pinHash, maxAge: 6 }, null],
    ['null', null, null],
    ['a list', [good], null],
    ['a text', 'on', null],
  ]
  it.each(configs)('parseLockConfig: %s', (_n, value, out) => expect(parseLockConfig(value)).toEqual(out))
})

describe('age rules', () => {
  const config: ParentalLockConfig = { pinHash: 'x', salt: 'y', maxAge: 12 }
  const limits: Array<[string, { ready: boolean; config: ParentalLockConfig | null; unlocked: boolean }, number | null]> = [
    ['not ready', { ready: false, config: null, unlocked: false }, 0],
    ['not ready, with a config', { ready: false, config, unlocked: true }, 0],
    ['locked', { ready: true, config, unlocked: false }, 12],
    ['unlocked', { ready: true, config, unlocked: true }, null],
    ['off', { ready: true, config: null, unlocked: false }, null],
  ]
  it.each(limits)('effectiveAgeLimit: %s', (_n, state, limit) => expect(effectiveAgeLimit(state)).toBe(limit))

  const allowed: Array<[number | null | undefined, number | null, boolean]> = [
    [12, 12, true],
    [16, 12, false],
    [undefined, 0, true],
    [null, 0, true],
    [0, 0, true],
    [6, 0, false],
    [18, null, true],
  ]
  it.each(allowed)('ageAllowed(%s, %s) is %s', (rating, limit, ok) => expect(ageAllowed(rating, limit)).toBe(ok))

  const tools = [{ id: 'a', age_rating: 16 }, { id: 'b' }, { id: 'c', age_rating: 0 }, { id: 'd', age_rating: 12 }, { id: 'e', age_rating: null }]
  const filtered: Array<[number | null, string[]]> = [
    [null, ['a', 'b', 'c', 'd', 'e']],
    [0, ['b', 'c', 'e']],
    [12, ['b', 'c', 'd', 'e']],
    [16, ['a', 'b', 'c', 'd', 'e']],
  ]
  it.each(filtered)('filterByAge with limit %s keeps %j in order', (limit, ids) => expect(filterByAge(tools, limit).map((t) => t.id)).toEqual(ids))

  it('filterByAge without a limit gives the list itself', () => expect(filterByAge(tools, null)).toBe(tools))
})

describe('ParentalLockStore', () => {
  it('enable stores hash and salt, never the PIN; unlock, relock and disable follow the PIN', async () => {
    await loadParentalLock()
    const s = () => ParentalLockStore.getState()
    await s().enable('4321', 6)
    const stored = settingsFile().parentalLock as ParentalLockConfig
    expect(Object.keys(stored).sort()).toEqual(['maxAge', 'pinHash', 'salt'])
    expect(stored.maxAge).toBe(6)
    expect(stored.pinHash).toMatch(/^[0-9a-f]{64}$/)
    expect(stored.salt).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    expect(readFileSync(path.join(fake.dataDir, 'settings.json'), 'utf8')).not.toContain('4321')
    expect(effectiveAgeLimit(s())).toBe(6)
    expect(await s().unlock('0000')).toBe(false)
    expect(effectiveAgeLimit(s())).toBe(6)
    expect(await s().unlock('4321')).toBe(true)
    expect(effectiveAgeLimit(s())).toBeNull()
    s().relock()
    expect(await s().disable('1111')).toBe(false)
    expect(settingsFile().parentalLock).toEqual(stored)
    expect(await s().disable('4321')).toBe(true)
    expect(settingsFile()).not.toHaveProperty('parentalLock')
    expect(s().config).toBeNull()
  })

  it('two locks with the same PIN get different salts and hashes', async () => {
    await loadParentalLock()
    await ParentalLockStore.getState().enable('2468', 12)
    const first = ParentalLockStore.getState().config!
    await ParentalLockStore.getState().enable('2468', 12)
    const second = ParentalLockStore.getState().config!
    expect(second.salt).not.toBe(first.salt)
    expect(second.pinHash).not.toBe(first.pinHash)
  })

  it('enable refuses a bad PIN and a failed save changes nothing', async () => {
    await loadParentalLock()
    await expect(ParentalLockStore.getState().enable('123', 12)).rejects.toThrow('The PIN must have 4 to 8 digits.')
    fake.answer('plugin:store|save', fail('settings.json: read-only file system'))
    await expect(ParentalLockStore.getState().enable('1234', 12)).rejects.toThrow('settings.json: read-only file system')
    expect(ParentalLockStore.getState().config).toBeNull()
  })

  const loads: Array<[string, unknown, string | null, boolean]> = [
    ['nothing stored', undefined, null, false],
    ['a valid setting', { pinHash: 'a'.repeat(64), salt: 's', maxAge: 16 }, null, true],
    ['maxAge 12 as a text', { pinHash: 'a', salt: 's', maxAge: '12' }, '[parental-lock] stored setting is invalid and was ignored', false],
  ]
  it.each(loads)('loadParentalLock with %s', async (_n, value, warning, on) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    if (value !== undefined) await storeSetting('parentalLock', value)
    ParentalLockStore.setState({ unlocked: true })
    await loadParentalLock()
    expect(ParentalLockStore.getState()).toMatchObject({ ready: true, unlocked: false })
    expect(ParentalLockStore.getState().config !== null).toBe(on)
    expect(warn.mock.calls.map((c) => c.join(' '))).toEqual(warning ? [warning] : [])
  })

  it('a failing read leaves the lock off with a warning', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    fake.answer('plugin:store|get', fail('store broken'))
    await loadParentalLock()
    expect(ParentalLockStore.getState()).toMatchObject({ ready: true, config: null })
    expect(warn.mock.calls[0]?.[0]).toBe('load parentalLock:')
  })
})

describe('wrong PINs cost time', () => {
  // The clock the waits are measured on; promises and the page's own timeouts stay real.
  const clock = () => vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'], now: Date.UTC(2026, 11, 31, 12) })

  it.each([
    [4, 0],
    [5, 30_000],
    [6, 60_000],
    [7, 120_000],
    [20, 15 * 60_000],
  ])('after %i wrong PINs in a row the next try waits %i ms', (failures, ms) => {
    expect(pinWaitMs(failures)).toBe(ms)
  })

  it('five wrong PINs start a wait in which no PIN is checked; the right PIN works after it and resets the count', async () => {
    clock()
    await loadParentalLock()
    const s = () => ParentalLockStore.getState()
    await s().enable('4321', 12)
    for (let i = 0; i < 4; i++) expect(await s().unlock('0000')).toBe(false)
    expect(s().retryAt).toBeNull()
    expect(await s().disable('1111')).toBe(false)
    expect(s().retryAt).toBe(Date.now() + 30_000)
    // Not even the right PIN is taken while the wait runs.
    expect(await s().unlock('4321')).toBe(false)
    vi.advanceTimersByTime(29_999)
    expect(await s().unlock('4321')).toBe(false)
    expect(s().failures).toBe(5)
    vi.advanceTimersByTime(1)
    // A further wrong one doubles the wait.
    expect(await s().unlock('9999')).toBe(false)
    expect(s().retryAt).toBe(Date.now() + 60_000)
    vi.advanceTimersByTime(60_000)
    expect(await s().unlock('4321')).toBe(true)
    expect(s()).toMatchObject({ unlocked: true, failures: 0, retryAt: null })
    expect(readFileSync(path.join(fake.dataDir, 'settings.json'), 'utf8')).not.toContain('4321')
    expect(settingsFile().parentalLockTries).toEqual({ failures: 0, retryAt: null })
  })

  it('tries sent together are checked one after the other: the wait the fifth wrong one starts holds the rest', async () => {
    clock()
    await loadParentalLock()
    const s = () => ParentalLockStore.getState()
    await s().enable('4321', 12)
    // Eight wrong PINs and then the right one, all sent before any answer.
    const tries = [...Array<string>(8).fill('0000'), '4321'].map((pin) => s().unlock(pin))
    expect(s().checking).toBe(true)
    expect(await Promise.all(tries)).toEqual(Array(9).fill(false))
    expect(s()).toMatchObject({ unlocked: false, failures: 5, retryAt: Date.now() + 30_000, checking: false })
  })

  it('the count and the wait survive a restart: they are kept in the settings file', async () => {
    clock()
    await loadParentalLock()
    await ParentalLockStore.getState().enable('4321', 12)
    for (let i = 0; i < 5; i++) await ParentalLockStore.getState().unlock('0000')
    const retryAt = Date.now() + 30_000
    expect(settingsFile().parentalLockTries).toEqual({ failures: 5, retryAt })

    // The next start of the launcher: a new page over the same files.
    const restarted = new FakeLauncher({ root: fake.root })
    window.__TANVO_IPC__ = restarted.bridge()
    forgetSettingsHandles()
    ParentalLockStore.setState({ ready: false, config: null, unlocked: false, failures: 0, retryAt: null })
    await loadParentalLock()
    const s = () => ParentalLockStore.getState()
    expect(s()).toMatchObject({ failures: 5, retryAt })
    expect(await s().unlock('4321')).toBe(false)
    vi.advanceTimersByTime(30_000)
    expect(await s().unlock('4321')).toBe(true)
    restarted.close()
  })

  it.each<[string, unknown, { failures: number; retryAt: number | null }]>([
    ['nothing stored', undefined, { failures: 0, retryAt: null }],
    ['a wrong shape', { failures: 'many', retryAt: 'soon' }, { failures: 0, retryAt: null }],
    ['a wait beyond the longest (a clock set back) is cut to the longest', { failures: 9, retryAt: 10 * 3_600_000 }, { failures: 9, retryAt: 15 * 60_000 }],
  ])('stored tries: %s', (_n, value, tries) => {
    expect(parsePinTries(value, 0)).toEqual(tries)
  })

  it('the section counts down the wait and takes the right PIN after it', async () => {
    clock()
    await loadParentalLock()
    await ParentalLockStore.getState().enable('1234', 12)
    const user = userEvent.setup()
    render(<ParentalLockSection />)
    const field = screen.getByLabelText('PIN')
    const off = screen.getByRole('button', { name: 'Turn off' })
    for (let i = 0; i < 5; i++) {
      await user.clear(field)
      await user.type(field, '0000')
      await user.click(off)
      expect(await screen.findByRole('alert')).toHaveTextContent('Wrong PIN.')
    }
    expect(await screen.findByRole('timer')).toHaveTextContent('Too many wrong PINs. Try again in 30 s.')
    expect(off).toBeDisabled()
    act(() => vi.advanceTimersByTime(10_000))
    expect(screen.getByRole('timer')).toHaveTextContent('Too many wrong PINs. Try again in 20 s.')
    act(() => vi.advanceTimersByTime(20_000))
    expect(screen.queryByRole('timer')).toBeNull()
    expect(off).toBeEnabled()
    await user.clear(field)
    await user.type(field, '1234')
    await user.click(off)
    await vi.waitFor(() => expect(ParentalLockStore.getState().config).toBeNull())
  })
})

describe('ParentalLockSection', () => {
  it.each([
    ['different texts, both too short', '12', '13', 'The PINs do not match.'],
    ['a 3-digit PIN', '123', '123', 'The PIN must have 4 to 8 digits.'],
    ['a PIN with a letter', '12a4', '12a4', 'The PIN must have 4 to 8 digits.'],
  ])('turning on with %s shows %j', async (_n, pin, repeat, message) => {
    await loadParentalLock()
    render(<ParentalLockSection />)
    await userEvent.type(screen.getByLabelText('New PIN'), pin)
    await userEvent.type(screen.getByLabelText('Repeat PIN'), repeat)
    await userEvent.click(screen.getByRole('button', { name: 'Turn on' }))
    expect(await screen.findByRole('alert')).toHaveTextContent(message)
    expect(ParentalLockStore.getState().config).toBeNull()
  })

  it('PIN fields are masked, numeric, without autocompletion and at most 8 characters', async () => {
    render(<ParentalLockSection />)
    for (const name of ['New PIN', 'Repeat PIN']) {
      const field = screen.getByLabelText(name)
      expect(field).toHaveAttribute('type', 'password')
      expect(field).toHaveAttribute('inputmode', 'numeric')
      expect(field).toHaveAttribute('autocomplete', 'off')
      expect(field).toHaveAttribute('maxlength', '8')
      expect(field).toHaveAttribute('placeholder', name)
    }
    expect(screen.getByRole('button', { name: 'Turn on' })).toBeDisabled()
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['Up to 0', 'Up to 6', 'Up to 12', 'Up to 16'])
    expect(screen.getByRole('combobox', { name: 'Highest age rating shown' })).toHaveValue('12')
  })

  it('turning off with a failing save shows the retry text', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await loadParentalLock()
    await ParentalLockStore.getState().enable('1234', 12)
    render(<ParentalLockSection />)
    expect(screen.getByText('Games rated above 12 are hidden in the store and in your library.')).toBeInTheDocument()
    fake.answer('plugin:store|save', fail('disk full'))
    await userEvent.type(screen.getByLabelText('PIN'), '1234')
    await userEvent.click(screen.getByRole('button', { name: 'Turn off' }))
    expect(await screen.findByRole('alert')).toHaveTextContent('Could not save the setting. Please try again.')
    expect(warn.mock.calls[0]?.[0]).toBe('parental lock off:')
    expect(ParentalLockStore.getState().config).not.toBeNull()
  })
})
