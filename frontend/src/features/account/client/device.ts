// The link of this launcher installation to the account: an opaque device token from the maker's API, kept in
// the protected store file device.json and sent as X-Tanvo-Device on device-bound calls.
import { loadStore, type Store } from '../../../platform'
import { makerRequest, type MakerAnswer, type MakerRequest } from './makerApi'

export const DEVICE_STORE_FILE = 'device.json'
export const DEVICE_TOKEN_KEY = 'device_token'
export const DEVICE_HEADER = 'X-Tanvo-Device'
export const DEVICE_NOT_LINKED = 'DEVICE_NOT_LINKED'
export const PAIR_PATH = '/api/launcher/pair'

let token: string | null = null
let pairing: Promise<string> | null = null
let deviceStore: Promise<Store> | undefined

function devices(): Promise<Store> {
  if (!deviceStore) {
    deviceStore = loadStore(DEVICE_STORE_FILE)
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

async function pairDevice(): Promise<string> {
  const stored = await storedToken()
  if (stored) {
    token = stored
    return stored
  }
  const res = await makerRequest(PAIR_PATH, { method: 'POST', json: { deviceName: deviceName() } })
  const body = res.json() as { device_token?: unknown } | null | undefined
  if (!res.ok || typeof body?.device_token !== 'string' || !body.device_token) throw new Error(`Device pairing failed (${res.status})`)
  const store = await devices()
  await store.set(DEVICE_TOKEN_KEY, body.device_token)
  await store.save()
  token = body.device_token
  return body.device_token
}

/** The device token; pairs when none is known. Callers during a pairing share its outcome. */
export function getDeviceToken(): Promise<string> {
  if (token) return Promise.resolve(token)
  if (!pairing) {
    pairing = pairDevice().finally(() => (pairing = null))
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

/** Gives the link back and forgets the token; never fails. */
export async function releaseDevice(): Promise<void> {
  try {
    const known = token ?? (await storedToken())
    if (known) {
      try {
        // Whatever the API answers, the token is forgotten here.
        await makerRequest(PAIR_PATH, { method: 'DELETE', headers: { [DEVICE_HEADER]: known } })
      } catch (e) {
        console.warn('device release failed:', e instanceof Error ? e.message : String(e))
      }
    }
  } catch (e) {
    console.warn('device release failed:', e instanceof Error ? e.message : String(e))
  }
  try {
    await dropDeviceToken()
  } catch {
    token = null
  }
}

/** For tests: forget the token and the store handle of the previous launcher. */
export function resetDeviceForTests(): void {
  token = null
  pairing = null
  relinking = null
  deviceStore = undefined
}
