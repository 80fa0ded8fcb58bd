import { invoke } from './ipc'

/** Opens a web, "mailto:" or "tel:" address with the system's default handler. */
export async function openUrl(url: string): Promise<void> {
  await invoke('plugin:opener|open_url', { url })
}
