import { invoke } from './ipc'

/** Shows the system's folder chooser; the chosen folder, or null when cancelled. */
export function chooseFolder(options: { defaultPath?: string; title?: string } = {}): Promise<string | null> {
  return invoke('plugin:dialog|open', { directory: true, ...options })
}
