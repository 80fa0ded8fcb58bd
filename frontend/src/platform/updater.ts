import type { LauncherUpdateInfo } from './commands'
import { invoke } from './ipc'

export type { LauncherUpdateInfo }

/** Asks the configured update feed; null when there is no newer version. */
export function checkUpdate(): Promise<LauncherUpdateInfo | null> {
  return invoke('plugin:updater|check')
}

/** Downloads the update, checks its signature and installs it. */
export async function downloadAndInstall(rid: number): Promise<void> {
  await invoke('plugin:updater|download_and_install', { rid })
}
