// The one place this area reaches the account area: session tokens, the device-bound request and the hosted
// backend's client. Loaded at first use, so that screens which only show install state do not start the
// backend client (and its session restore) by importing this area.
import type { SupabaseClient } from '@supabase/supabase-js'

export { SessionExpiredError } from '../../account/api/session'
export { reportSessionRefusal } from '../../account/api/sessionRefusals'

const client = () => import('../../account/api/backendClient')
const device = () => import('../../account/api/device')

export async function backendClient(): Promise<SupabaseClient> {
  return (await client()).backendClient
}

export async function getAccessToken(): Promise<string> {
  return (await client()).getAccessToken()
}

export async function getDeviceToken(): Promise<string> {
  return (await device()).getDeviceToken()
}

export async function deviceFetch(url: string, options?: RequestInit): Promise<Response> {
  return (await device()).deviceFetch(url, options)
}
