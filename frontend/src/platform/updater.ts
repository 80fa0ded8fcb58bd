import { invoke } from './ipc'

/** An update the feed offers; `rid` names it in later calls. */
export interface LauncherUpdateInfo {
  rid: number
  currentVersion: string
  version: string
  date: string | null
  body: string | null
}

/** Asks the configured update feed; null when there is no newer version. */
export function checkUpdate(): Promise<LauncherUpdateInfo | null> {
  return invoke<LauncherUpdateInfo | null>('plugin:updater|check')
}

/** Downloads the update, checks its signature and installs it. */
export async function downloadAndInstall(rid: number): Promise<void> {
  await invoke('plugin:updater|download_and_install', { rid })
}
