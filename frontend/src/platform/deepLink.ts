import { invoke, listen } from './ipc'

/** The `tanvo` links the launcher was started with, or null. */
export function getCurrentLinks(): Promise<string[] | null> {
  return invoke('plugin:deep-link|get_current')
}

/** Calls `handler` with the links of each link opened while the launcher runs (second starts included). */
export function onOpenUrl(handler: (urls: string[]) => void): Promise<() => void> {
  return listen('deep-link://new-url', handler)
}
