import { invoke } from './ipc'
import { WINDOW_LABEL } from './window'

/** Clears cookies, caches and storage of the launcher's webview. */
export async function clearAllBrowsingData(): Promise<void> {
  await invoke('plugin:webview|clear_all_browsing_data', { label: WINDOW_LABEL })
}
