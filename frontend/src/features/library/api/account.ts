// The one place this area reaches the account area: session tokens, the device-bound request and the hosted
// backend's client. Loaded at first use, so that screens which only show install state do not start the
// backend client (and its session restore) by importing this area.
import type { SupabaseClient } from '@supabase/supabase-js'

const client = () => import('../../account/client')

export async function backendClient(): Promise<SupabaseClient> {
  return (await client()).backendClient
}

export async function getAccessToken(): Promise<string> {
  return (await client()).getAccessToken()
}

export async function getDeviceToken(): Promise<string> {
  return (await client()).getDeviceToken()
}

export async function deviceFetch(url: string, options?: RequestInit): Promise<Response> {
  return (await client()).deviceFetch(url, options)
}

/** Reports a request the backend refused for the session, and gives the error that ends the action. */
export async function sessionRefused(): Promise<Error> {
  const account = await client()
  account.reportSessionRefusal('request')
  return new account.SessionExpiredError()
}
