// The one place this area's actions reach the account area: session tokens, the maker API's client and the hosted
// backend's client.
import { backendClient } from '../../account/client'

export { backendClient, deviceFetch, getAccessToken, getDeviceToken } from '../../account/client'

/** The signed-in user's id, read from the stored session without asking the service; null when nobody is. */
export async function signedInUserId(): Promise<string | null> {
  const { data } = await backendClient.auth.getSession()
  return data.session?.user.id ?? null
}
