// The one place the catalogue reaches the account area: the hosted backend's client and the user it confirms.
// Loaded at first use, so that importing a card does not start the client (and its session restore).
import type { SupabaseClient } from '@supabase/supabase-js'

export async function tablesClient(): Promise<SupabaseClient> {
  return (await import('../../account/api/backendClient')).backendClient
}

/**
 * The signed-in user's id as the hosted authentication service confirms it; null without a session and when the
 * check fails (offline included), so every query that needs a user yields its empty result.
 */
export async function confirmedUserId(client: SupabaseClient): Promise<string | null> {
  try {
    const { data, error } = await client.auth.getUser()
    if (error) return null
    return data.user?.id ?? null
  } catch {
    return null
  }
}
