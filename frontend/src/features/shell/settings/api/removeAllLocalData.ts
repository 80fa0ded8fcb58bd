// Removing everything the launcher keeps on this computer. The order matters: the device link and the session go
// while their tokens still exist, the launcher deletes its files last.
import { clearAllBrowsingData, disableAutostart, invoke, loadDatabase } from '../../../../platform'
import { backendClient, clearStoredSession, releaseDevice } from '../../../account/client'

const DATABASE = 'sqlite:launcher.db'
const TABLES = ['cache', 'tool_opens']

/** The paths the launcher could not remove (empty when all went); rejects when a step that must work fails. */
export async function removeAllLocalData(): Promise<string[]> {
  await releaseDevice()
  try {
    await backendClient.auth.signOut({ scope: 'local' })
  } catch {
    // offline: the stored session goes in the next step anyway
  }
  await clearStoredSession()
  const db = await loadDatabase(DATABASE)
  for (const table of TABLES) {
    try {
      await db.execute(`DELETE FROM ${table}`)
    } catch {
      // a table that was never created has nothing to delete
    }
  }
  await db.close()
  localStorage.clear()
  try {
    await clearAllBrowsingData()
  } catch (e) {
    console.warn('clear browsing data:', e)
  }
  try {
    await disableAutostart()
  } catch {
    // the entry goes with the launcher's files or was never made
  }
  return invoke('remove_local_data')
}
