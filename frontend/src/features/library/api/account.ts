// The one place this area reaches the account area: session tokens, the maker API's client and the hosted
// backend's client. Loaded at first use, so that screens which only show install state do not start the backend
// client (and its session restore) by importing this area.
import type { SupabaseClient } from '@supabase/supabase-js'
import type { MakerAnswer, MakerRequest } from '../../account/client'

const client = () => import('../../account/client')

export async function backendClient(): Promise<SupabaseClient> {
  return (await client()).backendClient
}

export async function getAccessToken(): Promise<string> {
  return (await client()).getAccessToken()
}

/** The signed-in user's id, read from the stored session without asking the service; null when nobody is. */
export async function signedInUserId(): Promise<string | null> {
  const { data } = await (await client()).backendClient.auth.getSession()
  return data.session?.user.id ?? null
}

export async function getDeviceToken(): Promise<string> {
  return (await client()).getDeviceToken()
}

export async function deviceFetch(path: string, request?: MakerRequest): Promise<MakerAnswer> {
  return (await client()).deviceFetch(path, request)
}
