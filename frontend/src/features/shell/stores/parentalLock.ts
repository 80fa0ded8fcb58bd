// The parental lock: tools rated above a chosen age are hidden on this computer, behind a PIN. Only a salted
// PBKDF2 hash of the PIN is stored; the PIN itself never leaves the function that checks it.
import { useEffect, useState } from 'react'
import { create } from 'zustand'
import { saveSetting, settingsHandle } from '../../../lib/settingsFile'

export const PARENTAL_LOCK_KEY = 'parentalLock'
export const AGE_STEPS = [0, 6, 12, 16] as const
export type AgeStep = (typeof AGE_STEPS)[number]
export const PIN_HASH_ITERATIONS = 100_000

export interface ParentalLockConfig {
  pinHash: string
  salt: string
  maxAge: AgeStep
}

export interface ParentalLockState {
  ready: boolean
  config: ParentalLockConfig | null
  unlocked: boolean
}

export const PIN_RULE_MESSAGE = 'The PIN must have 4 to 8 digits.'

/** 4 to 8 ASCII digits, nothing else. */
export function isValidPin(pin: string): boolean {
  return /^[0-9]{4,8}$/.test(pin)
}

const utf8 = new TextEncoder()

/** PBKDF2-HMAC-SHA-256 of the PIN with the salt's UTF-8 text, as 64 lowercase hex digits. */
export async function hashPin(pin: string, salt: string): Promise<string> {
  const key = await crypto.subtle.importKey('raw', utf8.encode(pin), 'PBKDF2', false, ['deriveBits'])
  const bits = await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: utf8.encode(salt), iterations: PIN_HASH_ITERATIONS }, key, 256)
  return Array.from(new Uint8Array(bits), (b) => b.toString(16).padStart(2, '0')).join('')
}

export async function verifyPin(config: ParentalLockConfig | null, pin: string): Promise<boolean> {
  if (!config) return false
  return (await hashPin(pin, config.salt)) === config.pinHash
}

/** The stored value as a config, or null when its shape is wrong; extra fields are dropped. */
export function parseLockConfig(value: unknown): ParentalLockConfig | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null
  const v = value as Record<string, unknown>
  if (typeof v.pinHash !== 'string' || typeof v.salt !== 'string') return null
  if (typeof v.maxAge !== 'number' || !(AGE_STEPS as readonly number[]).includes(v.maxAge)) return null
  return { pinHash: v.pinHash, salt: v.salt, maxAge: v.maxAge as AgeStep }
}

/** The age limit in force: 0 until the setting is read, the limit while locked, none (null) otherwise. */
export function effectiveAgeLimit(state: ParentalLockState): number | null {
  if (!state.ready) return 0
  if (state.config && !state.unlocked) return state.config.maxAge
  return null
}

/** A tool without a rating passes every limit. */
export function ageAllowed(rating: number | null | undefined, limit: number | null): boolean {
  return limit === null || rating === null || rating === undefined || rating <= limit
}

export function filterByAge<T extends { age_rating?: number | null }>(list: T[], limit: number | null): T[]
export function filterByAge<T extends { age_rating?: number | null }>(list: readonly T[], limit: number | null): readonly T[]
export function filterByAge<T extends { age_rating?: number | null }>(list: readonly T[], limit: number | null): readonly T[] {
  if (limit === null) return list
  return list.filter((t) => ageAllowed(t.age_rating, limit))
}

const settings = settingsHandle()

/** Wrong PINs in a row that cost nothing; each one after them makes the next try wait. */
export const FREE_PIN_TRIES = 5
export const FIRST_PIN_WAIT_MS = 30_000
export const MAX_PIN_WAIT_MS = 15 * 60_000

/** The wait before the next try after `failures` wrong PINs in a row: none, then 30 s doubling up to 15 min. */
export function pinWaitMs(failures: number): number {
  if (failures < FREE_PIN_TRIES) return 0
  return Math.min(MAX_PIN_WAIT_MS, FIRST_PIN_WAIT_MS * 2 ** (failures - FREE_PIN_TRIES))
}

/**
 * Wrong PINs in a row (unlocking and turning off alike) and when the next try is taken. Kept in settings.json under
 * PIN_TRIES_KEY, so that a restart of the launcher does not start the count again.
 */
export interface PinTries {
  failures: number
  retryAt: number | null
}
export const PIN_TRIES_KEY = 'parentalLockTries'

/** The stored tries; anything else reads as none. A wait longer than any there is (a clock set back) is cut to the longest. */
export function parsePinTries(value: unknown, nowMs = Date.now()): PinTries {
  const v = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>
  const failures = typeof v.failures === 'number' && Number.isInteger(v.failures) && v.failures > 0 ? v.failures : 0
  const retryAt = typeof v.retryAt === 'number' && Number.isFinite(v.retryAt) ? Math.min(v.retryAt, nowMs + MAX_PIN_WAIT_MS) : null
  return { failures, retryAt }
}

interface ParentalLockActions {
  /** A PIN is being checked: the buttons that send one are busy meanwhile. */
  checking: boolean
  enable(pin: string, maxAge: AgeStep): Promise<void>
  unlock(pin: string): Promise<boolean>
  relock(): void
  disable(pin: string): Promise<boolean>
}

export const ParentalLockStore = create<ParentalLockState & PinTries & ParentalLockActions>()((set, get) => {
  // A 4-digit PIN falls to guessing unless wrong tries cost time: while a wait runs no PIN is checked at all, and
  // tries sent together are checked one after the other, so the wait that one starts holds the next.
  const checkOne = async (pin: string): Promise<boolean> => {
    const { retryAt } = get()
    if (retryAt !== null && Date.now() < retryAt) return false
    const ok = await verifyPin(get().config, pin)
    const failures = ok ? 0 : get().failures + 1
    const wait = pinWaitMs(failures)
    const tries = { failures, retryAt: wait > 0 ? Date.now() + wait : null }
    const before = get()
    set(tries)
    // A failed save still leaves the count in force for this run.
    if (before.failures !== tries.failures || before.retryAt !== tries.retryAt) await saveSetting(settings(), PIN_TRIES_KEY, tries)
    return ok
  }
  let queue: Promise<unknown> = Promise.resolve()
  let pending = 0
  const checkPin = (pin: string): Promise<boolean> => {
    pending++
    set({ checking: true })
    const mine = queue.then(() => checkOne(pin)).finally(() => set({ checking: --pending > 0 }))
    queue = mine.catch(() => {})
    return mine
  }
  return {
  ready: false,
  config: null,
  unlocked: false,
  failures: 0,
  retryAt: null,
  checking: false,
  async enable(pin, maxAge) {
    if (!isValidPin(pin)) throw new Error(PIN_RULE_MESSAGE)
    const salt = crypto.randomUUID()
    const config: ParentalLockConfig = { pinHash: await hashPin(pin, salt), salt, maxAge }
    const store = await settings()
    await store.set(PARENTAL_LOCK_KEY, config)
    await store.save()
    set({ config, unlocked: false })
  },
  async unlock(pin) {
    const ok = await checkPin(pin)
    if (ok) set({ unlocked: true })
    return ok
  },
  relock() {
    set({ unlocked: false })
  },
  async disable(pin) {
    if (!(await checkPin(pin))) return false
    const store = await settings()
    await store.delete(PARENTAL_LOCK_KEY)
    await store.save()
    set({ config: null, unlocked: false })
    return true
  },
  }
})

/** Whole seconds until the next PIN try is taken (0: now), re-rendering every second while a wait runs. */
export function usePinWait(): number {
  const retryAt = ParentalLockStore((s) => s.retryAt)
  const [now, setNow] = useState(() => Date.now())
  useEffect(() => {
    if (retryAt === null) return
    setNow(Date.now())
    const timer = setInterval(() => {
      setNow(Date.now())
      if (Date.now() >= retryAt) clearInterval(timer)
    }, 1000)
    return () => clearInterval(timer)
  }, [retryAt])
  return retryAt === null ? 0 : Math.max(0, Math.ceil((retryAt - now) / 1000))
}

export const pinWaitText = (seconds: number) => `Too many wrong PINs. Try again in ${seconds} s.`

export const useAgeLimit = () => ParentalLockStore(effectiveAgeLimit)

/** Reads the stored setting at start; every start begins locked. */
export async function loadParentalLock(): Promise<void> {
  let config: ParentalLockConfig | null = null
  let tries = parsePinTries(undefined)
  try {
    const store = await settings()
    const stored = await store.get(PARENTAL_LOCK_KEY)
    config = parseLockConfig(stored)
    if (stored !== undefined && !config) console.warn('[parental-lock] stored setting is invalid and was ignored')
    tries = parsePinTries(await store.get(PIN_TRIES_KEY))
  } catch (e) {
    console.warn('load parentalLock:', e)
  }
  ParentalLockStore.setState({ ready: true, config, unlocked: false, ...tries })
}
