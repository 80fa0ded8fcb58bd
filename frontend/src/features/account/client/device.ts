// The link of this launcher installation to the account: an opaque device token from the maker's API, kept in
// the protected store file device.json and sent as X-Tanvo-Device on device-bound calls.
import { loadStoreFile, type StoreFile } from '../../../platform'
import { getAccessToken } from './backendClient'
import { makerRequest, type MakerAnswer, type MakerRequest } from './makerApi'
import { SessionExpiredError } from './session'

export const DEVICE_STORE_FILE = 'device.json'
export const DEVICE_TOKEN_KEY = 'device_token'
export const DEVICE_HEADER = 'X-Tanvo-Device'
export const DEVICE_NOT_LINKED = 'DEVICE_NOT_LINKED'
export const PAIR_PATH = '/api/launcher/pair'

let token: string | null = null
let pairing: Promise<string> | null = null
// Each account's time on this launcher is a generation; a sign-out or a change of user starts the next. A pairing
// that ends in a later generation than it began in belongs to an account that has gone: its token is neither
// stored nor kept, and goes back at once.
let generation = 0
// The giving back of an earlier generation's link: a pairing waits for it, so that it cannot take the previous
// account's stored token for its own.
let leaving: Promise<void> = Promise.resolve()
let deviceStore: Promise<StoreFile> | undefined

function devices(): Promise<StoreFile> {
  if (!deviceStore) {
    deviceStore = loadStoreFile(DEVICE_STORE_FILE)
    deviceStore.catch(() => (deviceStore = undefined))
  }
  return deviceStore
}

/** "Linux-2026-03-05": the platform from the user agent, then today's UTC date. */
export function deviceName(userAgent: unknown = globalThis.navigator?.userAgent, now = new Date()): string {
  if (typeof userAgent !== 'string') return 'Tanvo Launcher'
  const prefix = userAgent.includes('Windows') ? 'Windows-' : userAgent.includes('Mac') ? 'Mac-' : 'Linux-'
  return prefix + now.toISOString().slice(0, 10)
}

async function storedToken(): Promise<string | null> {
  const value = await (await devices()).get(DEVICE_TOKEN_KEY)
  return typeof value === 'string' && value ? value : null
}

async function pairDevice(gen: number): Promise<string> {
  await leaving
  const stored = await storedToken()
  if (gen !== generation) throw new SessionExpiredError()
  if (stored) {
    token = stored
    return stored
  }
  const access = await getAccessToken()
  const res = await makerRequest(PAIR_PATH, { method: 'POST', json: { deviceName: deviceName() }, token: access })
  const body = res.json() as { device_token?: unknown } | null | undefined
  if (!res.ok || typeof body?.device_token !== 'string' || !body.device_token) throw new Error(`Device pairing failed (${res.status})`)
  const issued = body.device_token
  if (gen !== generation) {
    await sendRelease(issued, access)
    throw new SessionExpiredError()
  }
  const store = await devices()
  await store.set(DEVICE_TOKEN_KEY, issued)
  await store.save()
  // Stored just as the generation ended: the leaving that ended it finds it there and gives it back.
  if (gen !== generation) throw new SessionExpiredError()
  token = issued
  return issued
}

/** The device token; pairs when none is known. Callers during a pairing share its outcome. */
export function getDeviceToken(): Promise<string> {
  if (token) return Promise.resolve(token)
  if (!pairing) {
    const mine: Promise<string> = pairDevice(generation).finally(() => {
      if (pairing === mine) pairing = null
    })
    pairing = mine
  }
  return pairing
}

export async function dropDeviceToken(): Promise<void> {
  token = null
  const store = await devices()
  await store.delete(DEVICE_TOKEN_KEY)
  await store.save()
}

// The re-pairing under way after a "not linked" answer, for the token that was refused.
let relinking: { refused: string; token: Promise<string> } | null = null

/**
 * A new token after `refused` was answered "not linked". Requests that learn this together pair once and share the
 * new token; one that learns it after the new token is known uses that token instead of dropping it again.
 */
function relink(refused: string): Promise<string> {
  if (token && token !== refused) return Promise.resolve(token)
  if (relinking?.refused === refused) return relinking.token
  const next = dropDeviceToken().then(() => getDeviceToken())
  const entry = { refused, token: next }
  relinking = entry
  const done = () => {
    if (relinking === entry) relinking = null
  }
  next.then(done, done)
  return next
}

const withDevice = (request: MakerRequest, device: string): MakerRequest => ({ ...request, headers: { ...request.headers, [DEVICE_HEADER]: device } })

/** makerRequest with the device header; a "not linked" answer re-pairs and repeats the request once. */
export async function deviceFetch(path: string, request: MakerRequest = {}): Promise<MakerAnswer> {
  const sent = await getDeviceToken()
  const first = await makerRequest(path, withDevice(request, sent))
  if (first.status !== 403) return first
  const code = (first.json() as { code?: unknown } | null | undefined)?.code
  if (code !== DEVICE_NOT_LINKED) return first
  return makerRequest(path, withDevice(request, await relink(sent)))
}

const failureText = (e: unknown) => (e instanceof Error ? e.message : String(e))

// Whatever the API answers, the token is forgotten afterwards. `endedToken`: the access token of a session that has
// ended, whose 401 says nothing about the current one.
async function sendRelease(device: string, endedToken?: string): Promise<void> {
  try {
    const bearer = endedToken === undefined ? {} : { token: endedToken, endedSession: true }
    await makerRequest(PAIR_PATH, { method: 'DELETE', headers: { [DEVICE_HEADER]: device }, ...bearer })
  } catch (e) {
    console.warn('device release failed:', failureText(e))
  }
}

// Starts the next generation and gives the link of this one back: the token known or stored, once a pairing
// still under way has ended (it gives its own token back). `ended`: the previous account's session has already
// ended; its last access token (when known) authorises the release.
function endGeneration(ended?: { token: string | undefined }): Promise<void> {
  generation++
  const held = token
  const inFlight = pairing
  token = null
  pairing = null
  relinking = null
  const previous = leaving
  leaving = (async () => {
    await previous
    await inFlight?.catch(() => {})
    try {
      const known = held ?? (await storedToken())
      if (known && !ended) await sendRelease(known)
      else if (known && ended?.token) await sendRelease(known, ended.token)
    } catch (e) {
      console.warn('device release failed:', failureText(e))
    }
    try {
      await dropDeviceToken()
    } catch {
      token = null
    }
  })()
  return leaving
}

/** Gives the link back (with the current session) and forgets the token; never fails. */
export function releaseDevice(): Promise<void> {
  return endGeneration()
}

/**
 * For a change of user after the previous account's session has gone: gives its link back with that session's
 * last access token (nothing is sent without one) and forgets it, so the next account pairs anew; never fails.
 */
export function leaveDevice(endedToken: string | undefined): Promise<void> {
  return endGeneration({ token: endedToken })
}

/** For tests: forget the token and the store handle of the previous launcher. */
export function resetDeviceForTests(): void {
  token = null
  pairing = null
  relinking = null
  leaving = Promise.resolve()
  deviceStore = undefined
}
