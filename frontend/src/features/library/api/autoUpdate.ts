// Daily background update of installed tools, when the user allows it in the settings.
import { openSettings } from '../../../lib/settingsFile'
import { InstallsStore } from '../stores/installs'
import type { InstallManifest } from '../types'
import { isNewerVersion } from '../version'
import { backendClient } from './account'
import { startInstall } from './actions'

export const LAST_CHECK_KEY = 'tanvo_tool_update_last_check'
export const CHECK_INTERVAL_MS = 86_400_000

interface CatalogueVersion {
  id: string
  version: string | null
  slug: string
  title: string
}

// A time that is not a number, or one after now (a clock set back), counts as never checked: a future value would
// otherwise hold updates back until that date.
function lastCheck(nowMs: number): number {
  try {
    const value = Number(localStorage.getItem(LAST_CHECK_KEY) ?? '0')
    return Number.isFinite(value) && value <= nowMs ? value : 0
  } catch {
    return 0
  }
}

function writeLastCheck(nowMs: number): void {
  try {
    localStorage.setItem(LAST_CHECK_KEY, String(nowMs))
  } catch {
    // storage refused: the next start checks again
  }
}

/** Starts the installation of every installed, not running tool that the catalogue has a newer version of. */
export async function checkToolUpdates(
  manifests: ReadonlyMap<string, InstallManifest> = InstallsStore.getState().manifests,
  running: ReadonlyMap<string, boolean> = InstallsStore.getState().running,
  nowMs = Date.now(),
): Promise<void> {
  if ((await (await openSettings()).get('autoUpdateTools')) !== true) return
  if (nowMs - lastCheck(nowMs) < CHECK_INTERVAL_MS) return
  const ids = [...manifests.keys()]
  if (ids.length === 0) return
  let rows: CatalogueVersion[] | null = null
  try {
    const { data, error } = await backendClient.from('tools').select('id, version, slug, title').in('id', ids).eq('status', 'approved')
    if (!error) rows = data as CatalogueVersion[]
  } catch {
    rows = null
  }
  writeLastCheck(nowMs)
  if (!rows?.length) return
  for (const tool of rows) {
    const installed = manifests.get(tool.id)
    if (!installed || !tool.version) continue
    if (running.get(tool.id)) continue
    if (!isNewerVersion(tool.version, installed.version)) continue
    startInstall(tool.id, tool.title, tool.version).catch((e: unknown) => console.warn(`Auto-Update für ${tool.title} fehlgeschlagen:`, e))
  }
}
